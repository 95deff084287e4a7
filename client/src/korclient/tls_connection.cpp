#include "korclient/tls_connection.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "korclient/errors.h"

namespace korclient::aio {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto SHUTDOWN_GRACE = std::chrono::milliseconds(500);

// The error's own message, then whatever else OpenSSL queued for this thread: one entry is
// often only "certificate verify failed", the rest says why.
std::string tls_error_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  while (const unsigned long code = ERR_get_error()) {
    char entry[256];
    ERR_error_string_n(code, entry, sizeof entry);
    text += "; ";
    text += entry;
  }
  return text;
}

SslError tls_error(const boost::system::error_code& ec) {
  return {SslError::Kind::Tls, tls_error_text(ec)};
}

// The library refuses a key for another certificate when it is loaded, with one of these.
bool is_key_mismatch(const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return false;
  const auto code = static_cast<unsigned long>(ec.value());
  return ERR_GET_LIB(code) == ERR_LIB_X509 && (ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH ||
                                               ERR_GET_REASON(code) == X509_R_KEY_TYPE_MISMATCH);
}

SslError key_mismatch(const ClientIdentity& id) {
  ERR_clear_error();
  return {SslError::Kind::Tls, "The client key " + id.key_file +
                                   " does not belong to the client certificate " + id.cert_file};
}

// The certificate, then its key, then the check that they belong together: without it a
// wrong key is only found out by the server, as a failed handshake.
std::optional<SslError> load_identity(asio::ssl::context& context, const ClientIdentity& id) {
  boost::system::error_code ec;
  if (context.use_certificate_chain_file(id.cert_file, ec)) {
    return SslError{SslError::Kind::Tls, "Couldn't load the client certificate " + id.cert_file +
                                             ": " + tls_error_text(ec)};
  }
  if (context.use_private_key_file(id.key_file, asio::ssl::context::pem, ec)) {
    if (is_key_mismatch(ec)) return key_mismatch(id);
    return SslError{SslError::Kind::Tls,
                    "Couldn't load the client key " + id.key_file + ": " + tls_error_text(ec)};
  }
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) return key_mismatch(id);
  return std::nullopt;
}

}  // namespace

TlsConnection::TlsConnection(std::unique_ptr<asio::ssl::context> context,
                             std::unique_ptr<Stream> stream)
    : context_(std::move(context)), stream_(std::move(stream)) {}

asio::awaitable<std::expected<TlsConnection, SslError>> TlsConnection::connect(
    asio::any_io_executor executor, std::string host, std::uint16_t port, std::string ca_file,
    std::optional<ClientIdentity> identity) {
  ERR_clear_error();
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (context->load_verify_file(ca_file, ec)) co_return std::unexpected(tls_error(ec));
  if (identity) {
    if (auto failed = load_identity(*context, *identity)) co_return std::unexpected(*failed);
  }
  if (context->set_verify_mode(asio::ssl::verify_peer, ec)) {
    co_return std::unexpected(tls_error(ec));
  }
  // Matches an IP literal against the certificate's IP addresses, a name against its names.
  if (context->set_verify_callback(asio::ssl::host_name_verification(host), ec)) {
    co_return std::unexpected(tls_error(ec));
  }
  std::unique_ptr<Stream> stream;
  try {
    stream = std::make_unique<Stream>(executor, *context);
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(tls_error(e.code()));
  }

  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (resolve_ec) {
    co_return std::unexpected(SslError{SslError::Kind::Io, resolve_ec.message(), false, true});
  }
  std::error_code last = make_error_code(ClientErrc::NoAddress);
  bool connected = false;
  for (const auto& entry : endpoints) {
    auto& socket = stream->next_layer();
    if (socket.is_open()) socket.close();
    auto [connect_ec] = co_await socket.async_connect(entry.endpoint(), use_tuple);
    if (!connect_ec) {
      connected = true;
      break;
    }
    last = connect_ec;
  }
  if (!connected) {
    co_return std::unexpected(SslError{SslError::Kind::Io, last.message(), false, true});
  }

  auto [handshake_ec] = co_await stream->async_handshake(Stream::client, use_tuple);
  if (handshake_ec) {
    SslError error = tls_error(handshake_ec);
    const long verify = SSL_get_verify_result(stream->native_handle());
    if (verify != X509_V_OK) {
      error.text += ": ";
      error.text += X509_verify_cert_error_string(verify);
    }
    // On the client side this is the list of authorities from the server's request for a
    // certificate: a server that checks clients names the ones it accepts.
    const STACK_OF(X509_NAME)* requested = SSL_get_client_CA_list(stream->native_handle());
    error.certificate_requested = !identity && requested && sk_X509_NAME_num(requested) > 0;
    error.address_tried = true;
    co_return std::unexpected(std::move(error));
  }
  co_return TlsConnection(std::move(context), std::move(stream));
}

asio::awaitable<std::expected<Response, std::error_code>> TlsConnection::run_simple_query(
    const Query& query) {
  if (query.arg_count() == 0) {
    co_return std::unexpected(make_error_code(ClientErrc::ZeroLengthQuery));
  }
  // One TLS record per query: a record per piece would cost a round of small segments.
  const std::string packet = query.to_packet();
  auto [write_ec, written] = co_await asio::async_write(*stream_, asio::buffer(packet), use_tuple);
  if (write_ec) co_return std::unexpected(std::error_code(write_ec));

  while (true) {
    if (buffer_.size() > 0) {
      if (auto response = take_response(buffer_)) co_return std::move(*response);
    }
    std::span<char> space = buffer_.free_space();
    auto [ec, n] =
        co_await stream_->async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return std::unexpected(make_error_code(ClientErrc::ConnectionReset));
    }
    if (ec) co_return std::unexpected(std::error_code(ec));
    buffer_.commit(n);
  }
}

asio::awaitable<void> TlsConnection::shutdown() {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer grace(stream_->get_executor(), SHUTDOWN_GRACE);
  // Both operands report their outcome instead of throwing, so whichever ends first wins.
  co_await (stream_->async_shutdown(use_tuple) || grace.async_wait(use_tuple));
}

}  // namespace korclient::aio
