#include "dbnet/settle_wait.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace kord::dbnet {
namespace {

using Clock = coredb::Settler::Clock;

// What a waiting connection and the settler's news share: the news may come after the
// connection's task is gone (at shutdown), so neither owns the other.
struct SettleWait {
  explicit SettleWait(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;  // waited on with no expiry; cancelled by the news
};

// The waits of one worker thread on one settler (see wake_when_settled). One position at a
// time is asked of the settler: the lowest one waited for; when it is settled, every wait that
// is settled by then is woken and the next lowest is asked for.
class WorkerWaits {
 public:
  bool single_answers_wait() const { return single_answer_waits_ != 0; }
  bool bound_to(const coredb::Settler& settler) const { return settler_ == &settler; }
  bool free() const { return settler_ == nullptr; }

  void add(coredb::Settler& settler, std::uint64_t position, Clock::time_point since,
           const asio::any_io_executor& executor, std::move_only_function<void()> wake,
           bool single_answer) {
    settler_ = &settler;
    waits_.push_back({position, since, std::move(wake), single_answer});
    if (single_answer) ++single_answer_waits_;
    if (!asked_ || position < *asked_) ask(waits_.back(), executor);
  }

 private:
  struct Wait {
    std::uint64_t position;
    Clock::time_point since;
    std::move_only_function<void()> wake;
    bool single_answer;
  };

  void ask(const Wait& wait, const asio::any_io_executor& executor) {
    asked_ = wait.position;
    // The worker's thread outlives every handler run on its executor, and so does this object.
    settler_->notify_settled(wait.position, wait.since, [this, executor] {
      asio::post(executor, [this, executor] { wake_settled(executor); });
    });
  }

  void wake_settled(const asio::any_io_executor& executor) {
    asked_.reset();
    const Wait* lowest = nullptr;
    // A woken connection may add a wait at once (into waits_): the woken ones go out first.
    ready_.clear();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waits_.size(); ++i) {
      if (settler_->outcome(waits_[i].position, waits_[i].since) != coredb::Outcome::Pending) {
        if (waits_[i].single_answer) --single_answer_waits_;
        ready_.push_back(std::move(waits_[i].wake));
      } else {
        // Never moved onto itself: a self-moved std::move_only_function loses its target.
        if (kept != i) waits_[kept] = std::move(waits_[i]);
        if (lowest == nullptr || waits_[kept].position < lowest->position) lowest = &waits_[kept];
        ++kept;
      }
    }
    waits_.erase(waits_.begin() + static_cast<std::ptrdiff_t>(kept), waits_.end());
    if (lowest != nullptr) ask(*lowest, executor);
    for (auto& wake : ready_) wake();
    ready_.clear();
    if (waits_.empty() && !asked_) settler_ = nullptr;
  }

  coredb::Settler* settler_ = nullptr;
  std::vector<Wait> waits_;
  std::vector<std::move_only_function<void()>> ready_;
  std::optional<std::uint64_t> asked_;   // the position asked of the settler
  std::size_t single_answer_waits_ = 0;  // of waits_, those of a single held answer
};

// One set of waits per settler a worker's connections wait on at a time: the write log and the
// replicas' tracker.
constexpr std::size_t SETTLERS = 2;

std::array<WorkerWaits, SETTLERS>& worker_waits() {
  thread_local std::array<WorkerWaits, SETTLERS> waits;
  return waits;
}

}  // namespace

void wake_when_settled(coredb::Settler& settler, std::uint64_t position, Clock::time_point since,
                       const asio::any_io_executor& executor, std::move_only_function<void()> wake,
                       bool single_answer) {
  auto& all = worker_waits();
  // The set that serves this settler already, else a free one.
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const WorkerWaits& w) { return w.bound_to(settler); });
  if (it == all.end()) {
    it = std::find_if(all.begin(), all.end(), [](const WorkerWaits& w) { return w.free(); });
  }
  if (it == all.end()) {
    // More settlers than sets (only where settlers come and go, as in tests): this wait goes
    // alone.
    settler.notify_settled(position, since, [executor, wake = std::move(wake)]() mutable {
      asio::post(executor, std::move(wake));
    });
    return;
  }
  it->add(settler, position, since, executor, std::move(wake), single_answer);
}

bool single_answers_wait_here() {
  const auto& all = worker_waits();
  return std::any_of(all.begin(), all.end(),
                     [](const WorkerWaits& w) { return w.single_answers_wait(); });
}

asio::awaitable<void> wait_settled(coredb::Settler& settler, std::uint64_t position,
                                   Clock::time_point since) {
  if (settler.outcome(position, since) != coredb::Outcome::Pending) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<SettleWait>(executor);
  wait->wake.expires_at(asio::steady_timer::time_point::max());
  // The news may come on the settler's thread: it only hands it to the connection's own
  // executor, which wakes the timer there (a timer is not to be touched from two threads).
  settler.notify_settled(
      position, since, [wait, executor] { asio::post(executor, [wait] { wait->wake.cancel(); }); });
  co_await wait->wake.async_wait(AS_RESULT);
}

}  // namespace kord::dbnet
