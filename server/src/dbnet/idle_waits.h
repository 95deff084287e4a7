#pragma once
// IdleWaits: the waits of one connection that the shutdown signal cancels: the wait for bytes
// and the TLS handshake.
//
// A watcher task waits for the shutdown signal beside the connection's task; when the signal
// comes while a wait is marked pending (set_waiting), it cancels that wait, so an idle
// connection ends at once while one that is answering finishes its answers first. The
// watcher and the connection's task must run on the same single-threaded executor (a Runtime
// worker); after a move to another worker, restart_watch lets the next start_watch begin a
// new watcher there.
//
// Ownership and threads: belongs to one connection's task; destroying it ends the watcher.

#include <memory>

#include "dbnet/asio.h"
#include "dbnet/terminator.h"

namespace kord::dbnet::connection {

class IdleWaits {
 public:
  explicit IdleWaits(Terminator terminator);
  ~IdleWaits();
  IdleWaits(const IdleWaits&) = delete;
  IdleWaits& operator=(const IdleWaits&) = delete;

  // Starts the shutdown watcher on the calling coroutine's executor, once (later calls do
  // nothing until restart_watch).
  asio::awaitable<void> start_watch();
  // On the worker being left: ends the watcher there (it keeps its own share of the state), so
  // that the next start_watch begins a new one on the next worker.
  void restart_watch();

  // True once the watcher has seen the shutdown signal.
  bool shutdown_seen() const { return shared_->terminator.terminated(); }

  // Awaits `operation(token)` as a cancellable wait: the shutdown signal cancels it while it is
  // marked pending.
  template <typename Operation>
  auto wait(Operation&& operation) {
    return std::forward<Operation>(operation)(
        asio::bind_cancellation_slot(shared_->wait_cancel.slot(), AS_RESULT));
  }
  void set_waiting(bool waiting) { shared_->waiting = waiting; }
  // Cancels a pending wait (used by a time bound on the TLS handshake).
  void cancel_wait();

 private:
  // What the connection's task and its watcher share. Used on the connection's thread only.
  struct Shared {
    explicit Shared(Terminator t) : terminator(std::move(t)) {}
    Terminator terminator;
    asio::cancellation_signal wait_cancel;     // cancels the read or handshake being waited on
    asio::cancellation_signal watcher_cancel;  // ends the watcher when the connection goes
    bool waiting = false;                      // a read or handshake is pending on wait_cancel
  };

  static asio::awaitable<void> watch_for_shutdown(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  bool watching_ = false;
};

}  // namespace kord::dbnet::connection
