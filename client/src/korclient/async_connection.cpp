/*
 * Connects to a server over TCP and exchanges one query for one response, as coroutines. A query's
 * pieces pass through a small write buffer, which is flushed before the first read. Received bytes
 * collect in a buffer that outlives the call, so bytes beyond one answer are kept for the next
 * query.
 */
#include "korclient/async_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "korclient/errors.h"

namespace korclient::aio {
namespace {

// Makes each operation return its error code as the first tuple element instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  write_buffer_.reserve(WRITE_BUFFER_SIZE);
}

asio::awaitable<std::expected<Connection, std::error_code>> Connection::connect(
    asio::any_io_executor executor, std::string host, std::uint16_t port) {
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (resolve_ec) co_return std::unexpected(std::error_code(resolve_ec));
  // This value is returned only if the resolver gives an empty list; otherwise the last failed
  // connect replaces it.
  std::error_code last = make_error_code(ClientErrc::NoAddress);
  for (const auto& entry : endpoints) {
    asio::ip::tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), use_tuple);
    if (!ec) co_return Connection(std::move(socket));
    last = ec;
  }
  co_return std::unexpected(last);
}

asio::awaitable<std::error_code> Connection::flush() {
  if (write_buffer_.empty()) co_return std::error_code{};
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(write_buffer_), use_tuple);
  // The buffer is emptied even after a failed write, so the same bytes are not sent again later.
  write_buffer_.clear();
  co_return std::error_code(ec);
}

asio::awaitable<std::error_code> Connection::buffered_write(std::string_view piece) {
  // With 8000 bytes waiting, a 300-byte piece would make 8300, so the 8000 go out first. A piece
  // of 8192 or more also forces out anything waiting, so the direct write below cannot overtake
  // earlier bytes.
  if (write_buffer_.size() + piece.size() > WRITE_BUFFER_SIZE) {
    if (auto ec = co_await flush()) co_return ec;
  }
  if (piece.size() >= WRITE_BUFFER_SIZE) {
    // Larger than the whole buffer: copying it in first would gain nothing.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(piece), use_tuple);
    co_return std::error_code(ec);
  }
  write_buffer_.append(piece);
  co_return std::error_code{};
}

asio::awaitable<std::expected<Response, std::error_code>> Connection::run_simple_query(
    const Query& query) {
  if (query.arg_count() == 0) {
    co_return std::unexpected(make_error_code(ClientErrc::ZeroLengthQuery));
  }
  const PacketPieces pieces(query);
  for (std::string_view piece : pieces.views()) {
    if (auto ec = co_await buffered_write(piece)) co_return std::unexpected(ec);
  }
  if (auto ec = co_await flush()) co_return std::unexpected(ec);

  while (true) {
    // Leftover bytes are tried before reading, since waiting for more could block on an answer
    // that has already arrived. An empty result means the answer is still incomplete.
    if (buffer_.size() > 0) {
      if (auto response = take_response(buffer_)) co_return std::move(*response);
    }
    std::span<char> space = buffer_.free_space();
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
    if (ec == asio::error::eof) {
      co_return std::unexpected(make_error_code(ClientErrc::ConnectionReset));
    }
    if (ec) co_return std::unexpected(std::error_code(ec));
    buffer_.commit(n);
  }
}

}  // namespace korclient::aio
