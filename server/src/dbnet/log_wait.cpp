#include "dbnet/log_wait.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <vector>

namespace kord::dbnet {
namespace {

// What a waiting connection and the flusher's completion share: the completion may run after
// the connection's task is gone (at shutdown), so neither owns the other.
struct LogWait {
  explicit LogWait(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;  // waited on with no expiry; cancelled by the completion
  bool synced = false;
};

// The waits of one worker thread (see wake_when_settled). One log position at a time is asked
// of the log: the lowest one waited for; when it is settled, every wait that is settled by then
// is woken and the next lowest is asked for.
class WorkerWaits {
 public:
  bool single_answers_wait() const { return single_answer_waits_ != 0; }

  void add(writelog::WriteLog& log, std::uint64_t position, const asio::any_io_executor& executor,
           std::move_only_function<void()> wake, bool single_answer) {
    if (log_ != nullptr && log_ != &log) {
      // Another log (only where logs come and go, as in tests): that wait goes alone.
      log.when_settled(position, [executor, wake = std::move(wake)](bool) mutable {
        asio::post(executor, std::move(wake));
      });
      return;
    }
    log_ = &log;
    waits_.push_back({position, std::move(wake), single_answer});
    if (single_answer) ++single_answer_waits_;
    if (asked_ == 0 || position < asked_) ask(position, executor);
  }

 private:
  struct Wait {
    std::uint64_t position;
    std::move_only_function<void()> wake;
    bool single_answer;
  };

  void ask(std::uint64_t position, const asio::any_io_executor& executor) {
    asked_ = position;
    // The worker's thread outlives every handler run on its executor, and so does this object.
    log_->when_settled(position, [this, executor](bool) {
      asio::post(executor, [this, executor] { wake_settled(executor); });
    });
  }

  void wake_settled(const asio::any_io_executor& executor) {
    asked_ = 0;
    std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
    // A woken connection may add a wait at once (into waits_): the woken ones go out first.
    ready_.clear();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waits_.size(); ++i) {
      if (log_->settled(waits_[i].position) != writelog::Settled::Pending) {
        if (waits_[i].single_answer) --single_answer_waits_;
        ready_.push_back(std::move(waits_[i].wake));
      } else {
        lowest = std::min(lowest, waits_[i].position);
        // Never moved onto itself: a self-moved std::move_only_function loses its target.
        if (kept != i) waits_[kept] = std::move(waits_[i]);
        ++kept;
      }
    }
    waits_.erase(waits_.begin() + static_cast<std::ptrdiff_t>(kept), waits_.end());
    if (!waits_.empty()) ask(lowest, executor);
    for (auto& wake : ready_) wake();
    ready_.clear();
    if (waits_.empty() && asked_ == 0) log_ = nullptr;
  }

  writelog::WriteLog* log_ = nullptr;
  std::vector<Wait> waits_;
  std::vector<std::move_only_function<void()>> ready_;
  std::uint64_t asked_ = 0;  // the position asked of the log, 0 for none
  std::size_t single_answer_waits_ = 0;  // of waits_, those of a single held answer
};

WorkerWaits& worker_waits() {
  thread_local WorkerWaits waits;
  return waits;
}

}  // namespace

void wake_when_settled(writelog::WriteLog& log, std::uint64_t position,
                       const asio::any_io_executor& executor,
                       std::move_only_function<void()> wake, bool single_answer) {
  worker_waits().add(log, position, executor, std::move(wake), single_answer);
}

bool single_answers_wait_here() { return worker_waits().single_answers_wait(); }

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
