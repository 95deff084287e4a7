#pragma once
// The asynchronous plain-TCP client connection, for tasks on a Boost.Asio runtime.
//
//   auto conn = co_await korclient::aio::Connection::connect(executor, "127.0.0.1", 2003);
//   auto r = co_await conn->run_simple_query(query);  // std::expected<Response, error_code>
//
// Ownership: owns its socket, closed when the connection is destroyed; move-only.
// Thread-safety: one caller at a time; a second query must not start before the first has
// completed. Writes go through an 8192-byte buffer flushed once per query, so a query of up to
// 8192 bytes leaves in one write. There is no timeout on a round trip.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "korclient/query.h"
#include "korclient/receive_buffer.h"
#include "korclient/response.h"

namespace korclient::aio {

namespace asio = boost::asio;

class Connection {
 public:
  static constexpr std::size_t WRITE_BUFFER_SIZE = 8192;

  // Resolves `host` and connects to each address in turn; the first success wins. Errors are
  // the resolver's or the last connect's OS error, or ClientErrc::NoAddress ("could not resolve
  // to any address") for a name with no addresses.
  static asio::awaitable<std::expected<Connection, std::error_code>> connect(
      asio::any_io_executor executor, std::string host, std::uint16_t port);

  // Sends `query` and waits for its complete response. Results as for the blocking connection:
  // an Item or one of the three malformed-answer responses, or an error (ZeroLengthQuery with
  // nothing sent, ConnectionReset when the server closed the connection, an OS error).
  asio::awaitable<std::expected<Response, std::error_code>> run_simple_query(const Query& query);

 private:
  explicit Connection(asio::ip::tcp::socket socket);
  asio::awaitable<std::error_code> buffered_write(std::string_view piece);
  asio::awaitable<std::error_code> flush();

  asio::ip::tcp::socket socket_;
  std::string write_buffer_;
  ReceiveBuffer buffer_;
};

}  // namespace korclient::aio
