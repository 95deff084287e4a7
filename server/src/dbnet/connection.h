#pragma once
// Connection and ConnectionHandler: one client connection served from its first byte to its
// end, over any asynchronous byte stream (a plain TCP socket or a TLS stream).
//
// The handler loop: answer every complete packet already buffered (each answer goes into the
// connection's output buffer, which is written out early only when it passes
// WRITE_OUT_THRESHOLD), then write out everything pending in one write, then wait for more
// bytes. So packets that arrive together are answered together and in order, and a packet
// that arrives in pieces is answered once, after its last byte. Answers held for the write log
// (see resp/output.h) are written out only once the log has synced their records.
//
// Malformed packets are answered by the handler itself: BadFraming, EmptyPacket and
// UnknownType with "*1\n!1\n4\n", BadNumber with "*1\n!1\n7\n"; the buffered input is then
// discarded (it cannot be resynchronised) and the connection stays open.
//
// Shutdown: a handler waiting for bytes (or for a TLS handshake) ends at once when the
// shutdown signal is given; packets already read are answered and written out first.
//
// Moving between workers: a handler given the load board through allow_moves asks it at each
// request boundary (everything answered and written out, before the wait for more bytes)
// whether to move; when told to, run returns with moving_to() set and nothing pending, and the
// owner carries the handler to that worker (prepare_move, then run again there).
//
// Ownership and threads: a handler, its stream and buffers belong to one task; the task and
// the handler's shutdown watcher must run on the same single-threaded executor (a Runtime
// worker). Its permit of the connection limit is returned when the handler is destroyed,
// whatever ended it.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "coredb/coredb.h"
#include "dbnet/asio.h"
#include "dbnet/connection_limit.h"
#include "dbnet/draining_buffer.h"
#include "dbnet/input_buffer.h"
#include "dbnet/load_board.h"
#include "dbnet/log_wait.h"
#include "dbnet/terminator.h"
#include "logging/log.h"
#include "protocol/parser.h"
#include "queryengine/queryengine.h"
#include "resp/output.h"
#include "resp/responses.h"

namespace kord::dbnet::connection {

// Output beyond this is written out before further buffered packets are answered, so the
// memory a pipelining client can make one connection hold stays bounded.
inline constexpr std::size_t WRITE_OUT_THRESHOLD = 64 * 1024;

// The text of the error for a peer that left in the middle of a packet.
inline constexpr std::string_view CONNECTION_RESET = "connection reset";

spdlog::logger& log();

// True for the errors that mean the peer closed the stream: end of file, and a TLS peer that
// closed without a close_notify alert (which ends the connection like a plain close).
bool is_end_of_stream(const error_code& ec);

// The stream with its input buffer and its output buffer (8192 bytes each to begin with).
// Send errors after which the asynchronous write simply takes over: nothing was written.
inline bool is_retryable_send(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

template <typename Stream>
class Connection {
  static constexpr bool DIRECT_SEND = std::is_same_v<Stream, asio::ip::tcp::socket>;

 public:
  // A plain TCP socket is put in non-blocking mode so that write_out can try a direct send
  // first; if that fails the socket simply keeps the asynchronous write for everything.
  explicit Connection(Stream stream) : stream_(std::move(stream)) {
    if constexpr (DIRECT_SEND) {
      error_code ignored;
      stream_.non_blocking(true, ignored);
      enable_drain_reports(stream_.native_handle());
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Stream& stream() { return stream_; }
  InputBuffer& buffer() { return buffer_; }
  resp::ProtocolConnectionExt& output() { return output_; }

  // Starts a read of at most `room.size()` bytes into `room`. On a plain TCP socket a read that
  // empties the socket marks it drained, so that the next read waits for readiness without
  // trying first (see DrainingBuffer).
  template <typename Token>
  auto async_read_some(std::span<char> room, Token&& token) {
    const auto buffer = asio::buffer(room.data(), room.size());
    if constexpr (DIRECT_SEND) {
      return stream_.async_read_some(DrainingBuffer{buffer}, std::forward<Token>(token));
    } else {
      return stream_.async_read_some(buffer, std::forward<Token>(token));
    }
  }

  // One non-blocking read into `room` on a plain TCP socket, now: the bytes read or the error
  // (would_block when nothing is there). Other streams always report would_block.
  std::pair<error_code, std::size_t> receive_now(std::span<char> room) {
    error_code ec = asio::error::would_block;
    std::size_t n = 0;
    if constexpr (DIRECT_SEND) {
      do {
        n = stream_.receive(asio::buffer(room.data(), room.size()), 0, ec);
      } while (ec == asio::error::interrupted);
    }
    return {ec, n};
  }

  // Writes every pending output byte to the stream; the first I/O error, if any.
  asio::awaitable<error_code> write_out() {
    if (auto done = try_write_now()) co_return *done;
    co_return co_await write_rest();
  }

  // The part of write_out that needs no wait: on a plain TCP socket, one direct non-blocking
  // send. Returns the outcome when that settled the write (everything sent, or an error that
  // ends it), or nothing when the rest is left to write_rest.
  //
  // The completion of an asynchronous write runs only after another poll of the reactor, which
  // at one request in flight costs an extra event wait per answer; and the handler calls this
  // part directly, so an answer that leaves at once costs no coroutine frame either. A send
  // that would block or is partial leaves the rest to the asynchronous write.
  std::optional<error_code> try_write_now() {
    if constexpr (DIRECT_SEND) {
      if (stream_.non_blocking()) {
        auto pending = output_.pending();
        error_code ec;
        const auto sent = stream_.write_some(asio::buffer(pending.data(), pending.size()), ec);
        if (ec && !is_retryable_send(ec)) {
          output_.clear();
          return ec;
        }
        if (!ec) output_.consume(sent);
        if (output_.empty()) return error_code{};
      }
    }
    return std::nullopt;
  }

  // Writes whatever output is still pending with the asynchronous write.
  asio::awaitable<error_code> write_rest() {
    auto pending = output_.pending();
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(pending.data(), pending.size()),
                                              AS_RESULT);
    output_.clear();
    co_return ec;
  }

 private:
  Stream stream_;
  InputBuffer buffer_;
  resp::ProtocolConnectionExt output_;
};

// What the handler and its shutdown watcher share. Used on the connection's thread only.
struct IdleWait {
  explicit IdleWait(Terminator t) : terminator(std::move(t)) {}
  Terminator terminator;
  asio::cancellation_signal wait_cancel;     // cancels the read or handshake being waited on
  asio::cancellation_signal watcher_cancel;  // ends the watcher when the handler goes
  bool waiting = false;                      // a read or handshake is pending on wait_cancel
};

// Waits for the shutdown signal; when it comes while the handler waits for bytes, cancels
// that wait. Ended early through watcher_cancel.
asio::awaitable<void> watch_for_shutdown(std::shared_ptr<IdleWait> idle);

using RunResult = std::expected<void, std::string>;

template <typename Stream>
class ConnectionHandler {
 public:
  // Builds the Connection (with its two buffers) over `stream` in place. Precondition: the
  // caller took one permit of `connection_limit` for this connection.
  // `blocking` runs the disk work of deferred answers (MKSNAP).
  ConnectionHandler(coredb::CoreDB db_handle, Stream stream,
                    std::shared_ptr<ConnectionLimit> connection_limit, Terminator terminator,
                    SignalSender completion_sender, asio::any_io_executor blocking)
      : completion_sender_(std::move(completion_sender)),
        connection_limit_(std::move(connection_limit)),
        idle_(std::make_shared<IdleWait>(std::move(terminator))),
        blocking_(std::move(blocking)),
        connection_(std::move(stream)),
        db_handle_(std::move(db_handle)) {}

  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  // The permit goes back first; the members then go in reverse order of declaration: the
  // database handle and the socket before the completion sender, so a listener that sees its
  // last completion sender gone knows every socket is closed and every handle clone dropped.
  ~ConnectionHandler() {
    idle_->watcher_cancel.emit(asio::cancellation_type::terminal);
    if (board_) board_->left(worker_);
    connection_limit_->release();
  }

  // Lets the board move this connection, which it counts on `worker` (see place()).
  void allow_moves(LoadBoard& board, std::size_t worker) {
    board_ = &board;
    worker_ = worker;
  }
  // The worker run last returned to move to; reset by prepare_move.
  std::optional<std::size_t> moving_to() const { return moving_to_; }
  // On the worker being left, before the stream is carried over: ends the shutdown watcher
  // there (it keeps its own share of the wait state), so that run starts a new one on the
  // next worker.
  void prepare_move() {
    idle_->watcher_cancel.emit(asio::cancellation_type::terminal);
    idle_ = std::make_shared<IdleWait>(idle_->terminator);
    watching_ = false;
    moving_to_.reset();
  }

  Connection<Stream>& connection() { return connection_; }

  // Starts the shutdown watcher on the calling coroutine's executor. Call once, from the
  // connection's task, before the first wait (run calls it if it has not been called).
  asio::awaitable<void> start_watch() {
    if (watching_) co_return;
    watching_ = true;
    asio::co_spawn(co_await asio::this_coro::executor, watch_for_shutdown(idle_),
                   asio::bind_cancellation_slot(idle_->watcher_cancel.slot(), asio::detached));
  }

  bool shutdown_seen() const { return idle_->terminator.terminated(); }

  // Awaits `operation(token)` as a cancellable wait: the shutdown signal cancels it.
  template <typename Operation>
  auto idle_wait(Operation&& operation) {
    return std::forward<Operation>(operation)(
        asio::bind_cancellation_slot(idle_->wait_cancel.slot(), AS_RESULT));
  }
  void set_waiting(bool waiting) { idle_->waiting = waiting; }
  // Cancels a pending idle_wait (used by a time bound on the TLS handshake).
  void cancel_wait() {
    if (idle_->waiting) idle_->wait_cancel.emit(asio::cancellation_type::terminal);
  }

  // Serves the connection until the peer leaves (success), the shutdown signal is seen
  // (success) or an I/O error occurs (its text; "connection reset" for a peer that left in
  // the middle of a packet), or until the board asks it to move (success, moving_to() set).
  asio::awaitable<RunResult> run();

 private:
  enum class Step { Answered, Deferred, NeedBytes };
  enum class Fill { Read, Ended };

  Step answer_buffered_packet();
  asio::awaitable<void> finish_deferred();
  // Answers held for the write log leave only once it has synced their records; when that
  // failed, they are replaced with the server error (see resp/output.h).
  asio::awaitable<void> settle_log_hold();
  // The steps of filling the input buffer around the wait for bytes: a read tried without
  // waiting (would_block when there is none to try), then the bookkeeping of whichever read
  // ended, with what it means for the connection.
  std::pair<error_code, std::size_t> read_without_wait(std::span<char> room);
  std::expected<Fill, std::string> settle_read(const error_code& ec, std::size_t n,
                                               std::size_t room);

  SignalSender completion_sender_;
  std::shared_ptr<ConnectionLimit> connection_limit_;
  std::shared_ptr<IdleWait> idle_;
  asio::any_io_executor blocking_;
  // A deferred answer being completed; its job may hold a database handle clone.
  std::optional<queryengine::PendingQuery> pending_;
  Connection<Stream> connection_;
  coredb::CoreDB db_handle_;
  LoadBoard* board_ = nullptr;
  std::size_t worker_ = 0;
  std::optional<std::size_t> moving_to_;
  std::uint32_t packets_per_read_ = 16;
  bool last_read_was_short_ = false;
  bool watching_ = false;
};

template <typename Stream>
asio::awaitable<RunResult> ConnectionHandler<Stream>::run() {
  log().debug("ConnectionHandler initialized to handle a remote client");
  co_await start_watch();
  for (;;) {
    if (shutdown_seen()) co_return RunResult{};
    std::uint32_t answered = 0;
    for (auto step = answer_buffered_packet(); step != Step::NeedBytes;
         step = answer_buffered_packet()) {
      ++answered;
      if (step == Step::Deferred) co_await finish_deferred();
      if (connection_.output().pending().size() >= WRITE_OUT_THRESHOLD) {
        if (connection_.output().log_hold() != 0) co_await settle_log_hold();
        if (auto ec = co_await connection_.write_out()) co_return std::unexpected(ec.message());
      }
    }
    if (connection_.output().log_hold() != 0) co_await settle_log_hold();
    if (!connection_.output().empty()) {
      // write_out without its coroutine frame when the answer leaves at once.
      auto done = connection_.try_write_now();
      const auto ec = done ? *done : co_await connection_.write_rest();
      if (ec) co_return std::unexpected(ec.message());
    }
    if (shutdown_seen()) co_return RunResult{};
    if (board_) {
      // Packets per read, averaged in sixteenths: two or more on average means pipelining.
      packets_per_read_ = (3 * packets_per_read_ + 16 * std::min<std::uint32_t>(answered, 64)) / 4;
      SystemProbe probe{monotonic_ns()};
      moving_to_ = board_->boundary(worker_, probe.now_ns, probe, packets_per_read_ >= 32);
      if (moving_to_) {
        worker_ = *moving_to_;  // the board counts it there already
        co_return RunResult{};
      }
    }
    // Filling the buffer, written out here so that it costs no coroutine frame of its own.
    auto room = connection_.buffer().prepare();
    auto [ec, n] = read_without_wait(room);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      idle_->waiting = true;
      std::tie(ec, n) = co_await idle_wait(
          [&](auto token) { return connection_.async_read_some(room, std::move(token)); });
      idle_->waiting = false;
    }
    auto filled = settle_read(ec, n, room.size());
    if (!filled) co_return std::unexpected(std::move(filled.error()));
    if (*filled == Fill::Ended) co_return RunResult{};
  }
}

template <typename Stream>
typename ConnectionHandler<Stream>::Step ConnectionHandler<Stream>::answer_buffered_packet() {
  auto& buffer = connection_.buffer();
  if (buffer.empty()) return Step::NeedBytes;
  auto parsed = protocol::parse(buffer.readable());
  auto& out = connection_.output();
  if (parsed) {
    buffer.consume(parsed->consumed);
    pending_ = queryengine::execute_query(db_handle_, std::move(parsed->query), out);
    return pending_ ? Step::Deferred : Step::Answered;
  }
  switch (parsed.error()) {
    case protocol::ParseFailure::Incomplete:
      return Step::NeedBytes;
    case protocol::ParseFailure::BadNumber:
      out.append(resp::responses::full_responses::R_WRONGTYPE_ERR);
      break;
    case protocol::ParseFailure::BadFraming:
    case protocol::ParseFailure::EmptyPacket:
    case protocol::ParseFailure::UnknownType:
      log().debug("Failed to read query!");
      out.append(resp::responses::full_responses::R_PACKET_ERR);
      break;
  }
  out.flush_output();
  // Where the bad packet ends is unknown, so nothing after it can be trusted either.
  buffer.clear();
  return Step::Answered;
}

template <typename Stream>
asio::awaitable<void> ConnectionHandler<Stream>::finish_deferred() {
  while (pending_) {
    // The disk work runs on the blocking pool; this task resumes on its own worker after it.
    co_await asio::co_spawn(
        blocking_,
        [pending = &*pending_]() -> asio::awaitable<void> {
          pending->run_blocking();
          co_return;
        },
        asio::use_awaitable);
    pending_ = pending_->finish(db_handle_, connection_.output());
  }
}

template <typename Stream>
asio::awaitable<void> ConnectionHandler<Stream>::settle_log_hold() {
  auto& out = connection_.output();
  if (!co_await wait_for_log(*db_handle_.writelog(), out.log_hold())) {
    out.fail_held_answers(resp::responses::groups::SERVER_ERR);
  }
  out.release_log_hold();
}

template <typename Stream>
std::pair<error_code, std::size_t> ConnectionHandler<Stream>::read_without_wait(
    std::span<char> room) {
  // A read that emptied the socket may have marked it drained while a reset was still to come
  // (see DrainingBuffer). With a whole request in it, the write of the answer finds the reset;
  // with only part of one, the socket is tried once here before the wait.
  if (last_read_was_short_ && !connection_.buffer().empty()) return connection_.receive_now(room);
  return {asio::error::would_block, 0};
}

template <typename Stream>
auto ConnectionHandler<Stream>::settle_read(const error_code& ec, std::size_t n, std::size_t room)
    -> std::expected<Fill, std::string> {
  auto& buffer = connection_.buffer();
  last_read_was_short_ = n < room;
  buffer.commit(n);
  if (!ec) return Fill::Read;
  if (is_end_of_stream(ec)) {
    if (buffer.empty()) return Fill::Ended;
    return std::unexpected(std::string(CONNECTION_RESET));
  }
  if (shutdown_seen() && (ec == asio::error::operation_aborted)) return Fill::Ended;
  return std::unexpected(ec.message());
}

}  // namespace kord::dbnet::connection
