#include "dbnet/tracked_task.h"

namespace kord::dbnet {
namespace {

asio::awaitable<void> run_then_release(asio::awaitable<void> task, SignalSender done) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
    // Nothing may escape into the executor's loop, which would end a worker thread.
  }
  done.release();
}

}  // namespace

Terminator spawn_tracked(const asio::any_io_executor& executor, asio::awaitable<void> task,
                         asio::cancellation_slot stop) {
  auto done = SignalSender::create(executor);
  auto ended = done.subscribe();
  asio::co_spawn(executor, run_then_release(std::move(task), std::move(done)),
                 asio::bind_cancellation_slot(stop, asio::detached));
  return ended;
}

}  // namespace kord::dbnet
