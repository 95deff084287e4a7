#pragma once
// ConnectionHandler: one client connection served from its first byte to its end, over any
// asynchronous byte stream (a plain TCP socket or a TLS stream).
//
// The handler loop: answer every complete packet already buffered (each answer goes into the
// connection's output buffer, which is written out early only when it passes
// WRITE_OUT_THRESHOLD), then write out everything pending in one write, then wait for more
// bytes. So packets that arrive together are answered together and in order, and a packet
// that arrives in pieces is answered once, after its last byte.
//
// Held answers (see resp/output.h: for the write log's sync, for replicas' confirmations) are
// written out only once every cause they wait for is settled, and every answer after a held one
// waits behind it. Meanwhile a plain connection goes on reading, parsing and answering the
// packets that follow (into the output buffer, behind the held answers), and the settling wakes
// its read; so a pipelining client's requests keep joining the log's next sync (or the
// replicas' next confirmation) instead of waiting one per read. What one connection holds
// unsent stays bounded by WRITE_OUT_THRESHOLD: beyond it the connection waits for the settling
// before it answers more. A TLS connection waits for it before it reads on. Other connections
// go on meanwhile: no wait holds a thread. At the end of a connection (the peer closed, or the shutdown signal) the held
// answers are settled and written out first.
//
// Malformed packets are answered by the handler itself: BadFraming, EmptyPacket and
// UnknownType with "*1\n!1\n4\n", BadNumber with "*1\n!1\n7\n"; the buffered input is then
// discarded (it cannot be resynchronised) and the connection stays open.
//
// Shutdown: a handler waiting for bytes (or for a TLS handshake) ends at once when the
// shutdown signal is given; packets already read are answered and written out first (see
// IdleWaits).
//
// Moving between workers: a handler given the load board through allow_moves asks it at each
// request boundary (everything answered and written out, before the wait for more bytes)
// whether to move (see BoardSeat); when told to, run returns with moving_to() set and nothing
// pending, and the owner carries the handler to that worker (prepare_move, then run again
// there).
//
// Ownership and threads: a handler, its stream and buffers belong to one task; the task and
// the handler's shutdown watcher must run on the same single-threaded executor (a Runtime
// worker). Its permit of the connection limit is returned when the handler is destroyed,
// whatever ended it. The bodies are compiled once, in connection_handler.cpp, for the stream
// types used there.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "coredb/coredb.h"
#include "dbnet/asio.h"
#include "dbnet/board_seat.h"
#include "dbnet/connection.h"
#include "dbnet/connection_limit.h"
#include "dbnet/idle_waits.h"
#include "dbnet/load_board.h"
#include "dbnet/settle_wait.h"
#include "dbnet/terminator.h"
#include "queryengine/queryengine.h"

namespace kord::dbnet::connection {

// Output beyond this is written out before further buffered packets are answered, so the
// memory a pipelining client can make one connection hold stays bounded.
inline constexpr std::size_t WRITE_OUT_THRESHOLD = 64 * 1024;

// The text of the error for a peer that left in the middle of a packet.
inline constexpr std::string_view CONNECTION_RESET = "connection reset";

using RunResult = std::expected<void, std::string>;

template <typename Stream>
class ConnectionHandler {
 public:
  // Builds the Connection (with its two buffers) over `stream` in place. Precondition: the
  // caller took one permit of `connection_limit` for this connection.
  // `blocking` runs the disk work of deferred answers (MKSNAP).
  ConnectionHandler(coredb::CoreDB db_handle, Stream stream,
                    std::shared_ptr<ConnectionLimit> connection_limit, Terminator terminator,
                    SignalSender completion_sender, asio::any_io_executor blocking);

  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  // The permit goes back first; the members then go in reverse order of declaration: the
  // database handle and the socket before the completion sender, so a listener that sees its
  // last completion sender gone knows every socket is closed and every handle clone dropped.
  ~ConnectionHandler();

  // Lets the board move this connection, which it counts on `worker` (see place()).
  void allow_moves(LoadBoard& board, std::size_t worker) { seat_.take(board, worker); }
  // The worker run last returned to move to; reset by prepare_move.
  std::optional<std::size_t> moving_to() const { return moving_to_; }
  // On the worker being left, before the stream is carried over: ends the shutdown watcher
  // there, so that run starts a new one on the next worker.
  void prepare_move();

  Connection<Stream>& connection() { return connection_; }

  // Starts the shutdown watcher on the calling coroutine's executor. Call once, from the
  // connection's task, before the first wait (run calls it if it has not been called).
  asio::awaitable<void> start_watch() { return idle_.start_watch(); }

  bool shutdown_seen() const { return idle_.shutdown_seen(); }

  // Awaits `operation(token)` as a cancellable wait: the shutdown signal cancels it.
  template <typename Operation>
  auto idle_wait(Operation&& operation) {
    return idle_.wait(std::forward<Operation>(operation));
  }
  void set_waiting(bool waiting) { idle_.set_waiting(waiting); }
  // Cancels a pending idle_wait (used by a time bound on the TLS handshake).
  void cancel_wait() { idle_.cancel_wait(); }

  // Serves the connection until the peer leaves (success), the shutdown signal is seen
  // (success) or an I/O error occurs (its text; "connection reset" for a peer that left in
  // the middle of a packet), or until the board asks it to move (success, moving_to() set).
  asio::awaitable<RunResult> run();

 private:
  enum class Step { Answered, Deferred, NeedBytes };
  enum class Fill { Read, Ended };

  Step answer_buffered_packet();
  asio::awaitable<void> finish_deferred();
  // Held answers leave only once every cause they wait for is settled (see resp/output.h);
  // a failed log sync puts the server error in their place, a replicas' timeout
  // err-sync-timeout.
  // Releases the held answers that are settled, in order, without waiting.
  void release_settled();
  // Waits until the first held answer is settled, then releases what is settled.
  asio::awaitable<void> settle_first_held();
  // Has the settler the first held answer waits for wake the connection's read once it is
  // settled (true: armed, or armed already); false when it is settled by now.
  bool arm_settle_wake(const asio::any_io_executor& executor);
  // Writes out what may leave and waits for held answers until the output is below
  // WRITE_OUT_THRESHOLD again.
  asio::awaitable<error_code> write_out_bounded();
  // At the end of the connection: waits for every held answer and writes everything out.
  asio::awaitable<RunResult> finish_held();
  // The bookkeeping of a read that ended, with what it means for the connection.
  std::expected<Fill, std::string> settle_read(const error_code& ec, std::size_t n);

  SignalSender completion_sender_;
  std::shared_ptr<ConnectionLimit> connection_limit_;
  IdleWaits idle_;
  asio::any_io_executor blocking_;
  // A deferred answer being completed; its job may hold a database handle clone.
  std::optional<queryengine::PendingQuery> pending_;
  Connection<Stream> connection_;
  coredb::CoreDB db_handle_;
  BoardSeat seat_;
  std::optional<std::size_t> moving_to_;
  // Waits for the log in a row that held a single answer; from ONE_AT_A_TIME_AFTER on, the
  // client counts as one that sends a request at a time (see wake_when_settled).
  std::uint32_t single_held_waits_ = 0;
  static constexpr std::uint32_t ONE_AT_A_TIME_AFTER = 8;
};

}  // namespace kord::dbnet::connection
