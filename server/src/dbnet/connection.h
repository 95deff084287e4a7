#pragma once
// Connection: one client connection's byte stream (a plain TCP socket or a TLS stream) with its
// input buffer and its output buffer (8192 bytes each to begin with), and the reads and writes
// the connection handler does on them.
//
// Reads go through the stream's own asynchronous read, which tries the socket before it
// waits for readiness. (When the peer is still waiting for its answer that try finds nothing:
// at 50 connections with one request in flight, about one read in three. The library's public
// interface offers no way to skip it for less: its wait for readiness re-arms the socket's
// event registration each time, which costs the same call. So the try stays.)
//
// Writes: write_out writes every sendable output byte (those before the first answer held for
// the write log, see resp/output.h); on a plain TCP socket it first tries one direct send,
// which settles most answers without a wait.
//
// Ownership and threads: a connection belongs to its handler's task, on one worker at a time.
// The bodies are compiled once, in connection.cpp, for the stream types used there.

#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "dbnet/asio.h"
#include "dbnet/input_buffer.h"
#include "logging/log.h"
#include "resp/output.h"

namespace kord::dbnet::connection {

spdlog::logger& log();

// True for the errors that mean the peer closed the stream: end of file, and a TLS peer that
// closed without a close_notify alert (which ends the connection like a plain close).
bool is_end_of_stream(const error_code& ec);

// Send errors after which the asynchronous write simply takes over: nothing was written.
bool is_retryable_send(const error_code& ec);

template <typename Stream>
class Connection {
 public:
  // A plain TCP socket sends by itself before it waits.
  static constexpr bool PLAIN_TCP = std::is_same_v<Stream, asio::ip::tcp::socket>;

  // A plain TCP socket is put in non-blocking mode so that write_out can try a direct send
  // first; if that fails the socket simply keeps the asynchronous write for everything.
  explicit Connection(Stream stream);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Stream& stream() { return stream_; }
  InputBuffer& buffer() { return buffer_; }
  resp::ProtocolConnectionExt& output() { return output_; }

  // Starts a read of at most `room.size()` bytes into `room` (completion (error_code, bytes)).
  template <typename Token>
  auto async_read_some(std::span<char> room, Token&& token) {
    return stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                   std::forward<Token>(token));
  }

  // Writes every sendable output byte to the stream; the first I/O error, if any.
  asio::awaitable<error_code> write_out();

  // The part of write_out that needs no wait: on a plain TCP socket, one direct non-blocking
  // send. Returns the outcome when that settled the write (everything sendable sent, or an error
  // that ends it), or nothing when the rest is left to write_rest.
  //
  // The completion of an asynchronous write runs only after another poll of the reactor, which
  // at one request in flight costs an extra event wait per answer; and the handler calls this
  // part directly, so an answer that leaves at once costs no coroutine frame either. A send
  // that would block or is partial leaves the rest to the asynchronous write.
  std::optional<error_code> try_write_now();

  // Writes whatever sendable output is still pending with the asynchronous write.
  asio::awaitable<error_code> write_rest();

 private:
  Stream stream_;
  InputBuffer buffer_;
  resp::ProtocolConnectionExt output_;
};

}  // namespace kord::dbnet::connection
