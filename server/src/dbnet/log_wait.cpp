#include "dbnet/log_wait.h"

#include <chrono>
#include <memory>

namespace kord::dbnet {
namespace {

// What a waiting connection and the flusher's completion share: the completion may run after
// the connection's task is gone (at shutdown), so neither owns the other.
struct LogWait {
  explicit LogWait(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;  // waited on with no expiry; cancelled by the completion
  bool synced = false;
};

}  // namespace

asio::awaitable<bool> wait_for_log(writelog::WriteLog& log, std::uint64_t position) {
  switch (log.settled(position)) {
    case writelog::Settled::Durable:
      co_return true;
    case writelog::Settled::Failed:
      co_return false;
    case writelog::Settled::Pending:
      break;
  }
  auto executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<LogWait>(executor);
  wait->wake.expires_at(asio::steady_timer::time_point::max());
  // The completion runs on the flusher thread: it only hands the outcome to the connection's
  // own executor, which wakes the timer there (a timer is not to be touched from two threads).
  log.when_settled(position, [wait, executor](bool ok) {
    asio::post(executor, [wait, ok] {
      wait->synced = ok;
      wait->wake.cancel();
    });
  });
  co_await wait->wake.async_wait(AS_RESULT);
  co_return wait->synced;
}

}  // namespace kord::dbnet
