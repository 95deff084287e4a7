/*
 * Sends a connection's buffered output in up to two stages and sorts stream errors for the code
 * that reads and writes. A plain TCP socket first gets one direct send; whatever that leaves, and
 * all output of the other stream types, goes through the asynchronous write. Both stages consume
 * from the same output buffer, so the second resumes where the first stopped.
 */
#include "dbnet/connection.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "dbnet/traffic.h"

namespace kord::dbnet::connection {

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::dbnet::connection");
  return logger;
}

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

bool is_retryable_send(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

template <typename Stream>
Connection<Stream>::Connection(Stream stream) : stream_(std::move(stream)) {
  if constexpr (PLAIN_TCP) {
    // A failure here needs no handling: try_write_now checks the mode itself and skips the direct
    // send on a blocking socket, which could stall the worker.
    error_code ignored;
    stream_.non_blocking(true, ignored);
  }
}

template <typename Stream>
asio::awaitable<error_code> Connection<Stream>::write_out() {
  if (auto done = try_write_now()) co_return *done;
  co_return co_await write_rest();
}

template <typename Stream>
std::optional<error_code> Connection<Stream>::try_write_now() {
  if constexpr (PLAIN_TCP) {
    if (stream_.non_blocking()) {
      auto pending = output_.sendable();
      error_code ec;
      const auto sent = stream_.write_some(asio::buffer(pending.data(), pending.size()), ec);
      if (ec && !is_retryable_send(ec)) {
        output_.clear();
        return ec;
      }
      if (!ec) {
        output_.consume(sent);
        count_bytes_written(sent);
      }
      // After a partial send, say 60 of 100 bytes, 40 remain sendable, so the result is empty and
      // write_rest sends those 40.
      if (output_.sendable().empty()) return error_code{};
    }
  }
  return std::nullopt;
}

template <typename Stream>
asio::awaitable<error_code> Connection<Stream>::write_rest() {
  // This view does not own its bytes, so output_ must not change until the write completes.
  auto pending = output_.sendable();
  auto [ec, n] =
      co_await asio::async_write(stream_, asio::buffer(pending.data(), pending.size()), AS_RESULT);
  // Counted before the error check because a failed write may already have sent some bytes.
  count_bytes_written(n);
  if (ec) {
    output_.clear();
  } else {
    output_.consume(n);
  }
  co_return ec;
}

// The two stream types the listeners serve, and the local socket pair the unit tests serve a
// handler over.
template class Connection<asio::ip::tcp::socket>;
template class Connection<asio::ssl::stream<asio::ip::tcp::socket>>;
template class Connection<asio::local::stream_protocol::socket>;

}  // namespace kord::dbnet::connection
