#pragma once
// Client certificates on the TLS listener: loading the authorities a client certificate must
// chain up to, and describing why a client's handshake failed.
//
// They work on the OpenSSL objects of one listener or link. The loaders run once, at start-up,
// before the context is shared; handshake_failure_reason reads one session only.

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <expected>
#include <string>

namespace kord::dbnet::tls {

// Reads every PEM certificate of `ca_file` into the context's trust store and, with
// `name_to_clients`, into the list of authorities named to clients. Errors as below.
std::expected<void, std::string> load_authorities(SSL_CTX* ctx, const std::string& ca_file,
                                                 bool name_to_clients);

// Reads every PEM certificate of `ca_file` into the context's trust store and into the list
// of authorities named to clients, then makes the context require a client certificate that
// verifies against them (chain, validity dates, client-authentication use). Errors name the
// file: "cannot read the client CA file FILE: " + the OS or library text, or "the client CA file
// FILE holds no certificate".
std::expected<void, std::string> load_client_authorities(SSL_CTX* ctx, const std::string& ca_file);

// The text for a failed server handshake: the error's own message and, when the client's
// certificate was refused, the verification result ("certificate has expired", ...).
std::string handshake_failure_reason(SSL* session, const boost::system::error_code& ec);

}  // namespace kord::dbnet::tls
