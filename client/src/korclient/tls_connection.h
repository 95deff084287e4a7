#pragma once
// The asynchronous TLS client connection (OpenSSL through asio::ssl).
//
// The server's certificate chain must verify against the PEM file of trusted authorities given
// by the user, and the host must match the certificate (a DNS name against its DNS names, an
// IP address against its IP addresses). No server name indication is sent. With a
// ClientIdentity the connection presents that certificate to a server that asks for one.
//
// Ownership: owns its TLS context and stream; closed when destroyed; move-only.
// Thread-safety: one caller at a time, one query outstanding at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "korclient/query.h"
#include "korclient/receive_buffer.h"
#include "korclient/response.h"

namespace korclient::aio {

namespace asio = boost::asio;

// Why a TLS connection could not be opened. `text` is the carried error's own text: the OS text
// for Io, the TLS library's error list (entries joined by "; ") for Tls.
struct SslError {
  enum class Kind { Io, Tls };
  Kind kind;
  std::string text;
  // The handshake failed after the server asked for a client certificate and none was given.
  bool certificate_requested = false;
  // The failure came from resolving, connecting or the handshake, not from loading the local
  // files: the address was tried.
  bool address_tried = false;
};

// The certificate a client presents, and its private key: two PEM files (the certificate file
// may hold intermediates after the certificate).
struct ClientIdentity {
  std::string cert_file;
  std::string key_file;
};

class TlsConnection {
 public:
  // Loads `ca_file` as the trusted authorities and `identity`, when given (Tls errors naming
  // the file, or saying that the key does not match the certificate), connects TCP to
  // host:port (Io errors), then runs the client handshake with verification (Tls errors).
  static asio::awaitable<std::expected<TlsConnection, SslError>> connect(
      asio::any_io_executor executor, std::string host, std::uint16_t port, std::string ca_file,
      std::optional<ClientIdentity> identity = std::nullopt);

  // As the plain connection's: an Item or a malformed-answer response, or an error.
  asio::awaitable<std::expected<Response, std::error_code>> run_simple_query(const Query& query);

  // Sends the TLS close notification and waits briefly for the server's; always completes.
  asio::awaitable<void> shutdown();

 private:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
  TlsConnection(std::unique_ptr<asio::ssl::context> context, std::unique_ptr<Stream> stream);

  // The context is kept alive beside the stream that was created from it.
  std::unique_ptr<asio::ssl::context> context_;
  std::unique_ptr<Stream> stream_;
  ReceiveBuffer buffer_;
};

}  // namespace korclient::aio
