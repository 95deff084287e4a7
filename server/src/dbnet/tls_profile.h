#pragma once
// The TLS profile every listener and link of the server uses, on plain OpenSSL contexts (no
// runtime): the client ports wrap the server context for their streams, and the replication
// link drives sessions over its own sockets with both kinds.
//
// Profile: the intermediate server profile of the widely used server-side TLS guidelines,
// version 4 (ECDHE and DHE suites with AES-GCM and ChaCha20-Poly1305 first, then the CBC
// suites it allows; no DSS), the server's cipher order, DHE over the RFC 7919 ffdhe2048 group,
// no compression, TLS 1.2 at most (TLS 1.3 off).
//
// A context is built once at start-up and is then shared read-only by every session.

#include <openssl/ssl.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kord::dbnet::tls {

struct ContextFreer {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFreer>;

// The whole TLS library error queue as one text ("error:...:reason[:detail], error:..."); it
// is emptied.
std::string drain_library_errors();

// A server context of the profile with the key and chain loaded (chain first, then the key,
// then the check that they match), or the library's error text. With `client_ca_file`, also
// the authorities for client certificates, which every client must then present (see
// load_client_authorities). When the key or the chain file is refused, `file_note` (when
// given) receives a line that names the file and says what is wrong with it in words.
std::expected<ContextPtr, std::string> make_server_context(
    const std::string& key_file, const std::string& chain_file,
    const std::optional<std::string>& client_ca_file, std::string* file_note = nullptr);

// A client context of the same profile that presents the key and chain as its certificate and
// accepts only a server certificate that chains up to an authority of `ca_file` (validity
// dates, use for server authentication). The name or address check is per session.
std::expected<ContextPtr, std::string> make_client_context(const std::string& key_file,
                                                           const std::string& chain_file,
                                                           const std::string& ca_file,
                                                           std::string* file_note = nullptr);

}  // namespace kord::dbnet::tls
