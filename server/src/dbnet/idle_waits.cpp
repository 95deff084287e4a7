/*
 * Ties a connection's pending waits to the shutdown signal: start_watch spawns a detached watcher
 * which, on the signal, cancels whichever wait is then pending.
 */
#include "dbnet/idle_waits.h"

namespace kord::dbnet::connection {

IdleWaits::IdleWaits(Terminator terminator)
    : shared_(std::make_shared<Shared>(std::move(terminator))) {}

IdleWaits::~IdleWaits() { shared_->watcher_cancel.emit(asio::cancellation_type::terminal); }

asio::awaitable<void> IdleWaits::start_watch() {
  if (watching_) co_return;
  watching_ = true;
  asio::co_spawn(co_await asio::this_coro::executor, watch_for_shutdown(shared_),
                 asio::bind_cancellation_slot(shared_->watcher_cancel.slot(), asio::detached));
}

void IdleWaits::restart_watch() {
  shared_->watcher_cancel.emit(asio::cancellation_type::terminal);
  // The old watcher may still hold the previous state, so a fresh one gives later waits their own
  // cancellation signals.
  shared_ = std::make_shared<Shared>(shared_->terminator);
  watching_ = false;
}

void IdleWaits::cancel_wait() {
  if (shared_->waiting) shared_->wait_cancel.emit(asio::cancellation_type::terminal);
}

// Takes the pointer by value: the coroutine's copy keeps the state alive after IdleWaits is gone.
asio::awaitable<void> IdleWaits::watch_for_shutdown(std::shared_ptr<Shared> shared) {
  co_await shared->terminator.receive_signal();
  if (shared->terminator.terminated() && shared->waiting) {
    shared->wait_cancel.emit(asio::cancellation_type::terminal);
  }
}

}  // namespace kord::dbnet::connection
