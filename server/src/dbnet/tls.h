#pragma once
// SslListener: the TLS listener. A BaseListener plus one TLS server context built at start-up
// from a PEM private key and a PEM certificate chain, shared read-only by every handshake.
//
// Profile: the one of dbnet/tls_profile.h (the intermediate server profile, TLS 1.2 at most).
//
// With a client CA file the listener asks every client for a certificate and verifies it
// (chain up to one of those authorities, validity dates, use for client authentication); a
// client without one, or with one that does not verify, fails the handshake.
//
// The handshake runs in the connection's own task, bounded by HANDSHAKE_TIMEOUT, so a client
// that stalls in it holds up nobody else and gets its permit back when the bound passes. A
// failed handshake closes the connection; its reason is logged at debug level only.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "dbnet/tcp.h"
#include "dbnet/tls_profile.h"

namespace kord::dbnet::tls {

inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{10};

spdlog::logger& log();

// The server context of the profile above with the key and chain loaded (chain first, then
// the key, then the check that they match), or the library's error text. With
// `client_ca_file`, also the authorities for client certificates, which every client must
// then present; a file that cannot be read or holds no certificate is an error naming it.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> build_server_context(
    const std::string& key_file, const std::string& chain_file,
    const std::optional<std::string>& client_ca_file);

class SslListener {
 public:
  SslListener(tcp::BaseListener base, std::shared_ptr<asio::ssl::context> acceptor)
      : base_listener_(std::move(base)), acceptor_(std::move(acceptor)) {}

  tcp::BaseListener& base() { return base_listener_; }
  // The accept loop; returns only when cancelled.
  asio::awaitable<void> run();
  // Drops the listener's reference to the context (connections still alive keep theirs).
  void release_context() { acceptor_.reset(); }

 private:
  tcp::BaseListener base_listener_;
  std::shared_ptr<asio::ssl::context> acceptor_;
};

// Builds the SslListener over a bound BaseListener, or returns the library's error text (the
// BaseListener, and its socket, are then gone).
std::expected<SslListener, std::string> new_pem_based_ssl_connection(
    const std::string& key_file, const std::string& chain_file,
    const std::optional<std::string>& client_ca_file, tcp::BaseListener base);

}  // namespace kord::dbnet::tls
