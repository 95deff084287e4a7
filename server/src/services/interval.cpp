/*
 * Paces a service with a timer that a detached watcher cancels, so one awaited call covers both
 * the elapsed period and the shutdown signal.
 */
#include "services/interval.h"

#include <utility>

namespace kord::services {
namespace {

namespace asio = dbnet::asio;

// Ends the service's current wait when the shutdown signal comes.
asio::awaitable<void> wake_on_signal(std::shared_ptr<dbnet::Terminator> terminator,
                                     std::shared_ptr<asio::steady_timer> timer) {
  co_await terminator->receive_signal();
  timer->cancel();
}

}  // namespace

IntervalTimer::IntervalTimer(const asio::any_io_executor& executor, dbnet::Terminator terminator)
    : timer_(std::make_shared<asio::steady_timer>(executor)),
      shutdown_(std::make_shared<dbnet::Terminator>(std::move(terminator))) {
  asio::co_spawn(executor, wake_on_signal(shutdown_, timer_), asio::detached);
}

asio::awaitable<bool> IntervalTimer::wait(std::chrono::seconds period) {
  // A signal given between waits cancels a timer nobody is waiting on, so without this test the
  // next wait would run its full period.
  if (shutdown_->terminated()) co_return false;
  timer_->expires_after(period);
  // Expiry and cancellation both resume here; the flag read next tells them apart.
  co_await timer_->async_wait(dbnet::AS_RESULT);
  co_return !shutdown_->terminated();
}

}  // namespace kord::services
