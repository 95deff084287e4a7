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

  // The wake of a read that waits beside held answers (see resp/output.h): the connection arms
  // it once per position it waits for, and the returned callable, run on the connection's
  // executor once that position is settled, disarms it and cancels the read if one
  // is pending (the connection then releases what is synced and reads on). A wake that finds
  // no read, or a read that did not wait for it, does no harm: the connection checks the settlers
  // itself before each read, and a cancelled read without the shutdown signal only loops.
  bool settle_wake_armed() const { return shared_->settle_wake_armed; }
  auto arm_settle_wake() {
    shared_->settle_wake_armed = true;
    return [shared = shared_] {
      shared->settle_wake_armed = false;
      if (shared->waiting) shared->wait_cancel.emit(asio::cancellation_type::terminal);
    };
  }

 private:
  // What the connection's task and its watcher share. Used on the connection's thread only.
  struct Shared {
    explicit Shared(Terminator t) : terminator(std::move(t)) {}
    Terminator terminator;
    asio::cancellation_signal wait_cancel;     // cancels the read or handshake being waited on
    asio::cancellation_signal watcher_cancel;  // ends the watcher when the connection goes
    bool waiting = false;                      // a read or handshake is pending on wait_cancel
    bool settle_wake_armed = false;               // a wake for a held answer is on its way
  };

  static asio::awaitable<void> watch_for_shutdown(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  bool watching_ = false;
};

}  // namespace kord::dbnet::connection
