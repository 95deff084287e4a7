/*
 * Tracks how far replicas have confirmed a primary's records and tells, for a given write, whether
 * enough of them hold it. Confirmations change the replica list under one mutex and are condensed
 * there into two atomics, a freshness deadline and a confirmed position, which readers load
 * without the lock. Callbacks of undecided writes sit in a wait list until a confirmation covers
 * them, the timer thread finds their deadline passed, or the tracker stops or steps down. Waiting
 * callbacks are moved to a local list under the mutex and run after its release, so one that takes
 * the same mutex cannot deadlock.
 */
#include "replication/sync_tracker.h"

#include <algorithm>

#include "counting/per_thread.h"

namespace kord::replication {
namespace {

// The 64-byte alignment keeps the blocks of two threads off one cache line, so counting on one
// thread does not slow the other.
struct alignas(64) WaitCounts {
  std::array<std::atomic<std::uint64_t>, SYNC_WAIT_BUCKETS> buckets{};
  std::atomic<std::uint64_t> nanos{0};
};
using WaitBlocks = counting::PerThread<WaitCounts>;

}  // namespace

SyncTracker::SyncTracker(std::size_t needed, std::chrono::milliseconds timeout)
    : needed_(needed), timeout_(timeout) {}

SyncTracker::~SyncTracker() { stop(); }

void SyncTracker::start() {
  timer_ = std::thread([this] { run_timer(); });
}

// May run twice, as when the destructor follows an explicit call: the second time the list is
// empty and the thread no longer joinable.
void SyncTracker::stop() {
  std::vector<std::move_only_function<void()>> settled;
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that it cannot change between the timer's check of the flag and its wait;
    // otherwise the wake-up below could be lost and join() would hang.
    stopped_.store(true, std::memory_order_release);
    fresh_until_.store(0, std::memory_order_release);
    for (auto& w : waits_) settled.push_back(std::move(w.done));
    waits_.clear();
  }
  timer_wake_.notify_all();
  if (timer_.joinable()) timer_.join();
  for (auto& done : settled) done();
}

void SyncTracker::step_down() {
  std::vector<std::move_only_function<void()>> woken;
  {
    std::lock_guard lock(mu_);
    stepped_down_.store(true, std::memory_order_release);
    for (auto& w : waits_) woken.push_back(std::move(w.done));
    waits_.clear();
  }
  for (auto& done : woken) done();
}

void SyncTracker::restart(std::uint64_t acked) {
  std::lock_guard lock(mu_);
  stepped_down_.store(false, std::memory_order_release);
  // next_id_ is not reset, so a late confirm() with an id from before finds no entry and cannot
  // count for a new replica.
  replicas_.clear();
  // Stored directly because recount() only ever raises acked_, while a restart may lower it, say
  // from 40 to 10.
  acked_.store(acked, std::memory_order_release);
  fresh_until_.store(0, std::memory_order_release);
}

SyncTracker::ReplicaId SyncTracker::join() {
  std::lock_guard lock(mu_);
  const ReplicaId id = next_id_++;
  replicas_.push_back(Replica{id});
  return id;
}

void SyncTracker::confirm(ReplicaId id, std::uint64_t position, Clock::time_point at) {
  std::vector<std::move_only_function<void()>> settled;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(replicas_.begin(), replicas_.end(),
                           [&](const Replica& r) { return r.id == id; });
    if (it == replicas_.end()) return;
    it->confirmed = true;
    it->position = std::max(it->position, position);
    it->last = std::max(it->last, at);
    const std::uint64_t before = acked_.load(std::memory_order_relaxed);
    recount();
    // Waits can only become covered when acked_ moves; those that merely run out of time are left
    // to the timer.
    if (acked_.load(std::memory_order_relaxed) != before) take_settled(Clock::now(), settled);
  }
  for (auto& done : settled) done();
}

void SyncTracker::leave(ReplicaId id) {
  std::lock_guard lock(mu_);
  std::erase_if(replicas_, [&](const Replica& r) { return r.id == id; });
  // Taking a replica away cannot raise the confirmed position, so no wait needs settling here.
  recount();
}

void SyncTracker::recount() {
  if (stopped_.load(std::memory_order_relaxed)) return;
  // The needed()-th largest of each: fresh while that many are, acked as far as that many are.
  std::vector<Clock::rep> fresh;
  std::vector<std::uint64_t> held;
  for (const Replica& r : replicas_) {
    if (!r.confirmed) continue;
    fresh.push_back((r.last + timeout_).time_since_epoch().count());
    // Positions count even from replicas whose last confirmation is too old; age matters only for
    // the freshness deadline.
    held.push_back(r.position);
  }
  if (fresh.size() < needed_) {
    fresh_until_.store(0, std::memory_order_release);
    return;
  }
  // With needed_ = 2 and positions 12, 7 and 10, index 1 in descending order gives 10: two
  // replicas hold at least that. The two lists are ordered separately, so different replicas may
  // decide each value.
  const auto nth = static_cast<std::ptrdiff_t>(needed_ - 1);
  std::nth_element(fresh.begin(), fresh.begin() + nth, fresh.end(), std::greater<>());
  std::nth_element(held.begin(), held.begin() + nth, held.end(), std::greater<>());
  fresh_until_.store(fresh[needed_ - 1], std::memory_order_release);
  if (held[needed_ - 1] > acked_.load(std::memory_order_relaxed)) {
    acked_.store(held[needed_ - 1], std::memory_order_release);
  }
}

coredb::Outcome SyncTracker::outcome_at(std::uint64_t position, Clock::time_point since,
                                        Clock::time_point now) const {
  // Checked first, so a confirmed write stays Done after its timeout, a stop or a step-down.
  if (position <= acked_.load(std::memory_order_acquire)) return coredb::Outcome::Done;
  if (stopped_.load(std::memory_order_acquire) || stepped_down_.load(std::memory_order_acquire) ||
      now >= since + timeout_) {
    return coredb::Outcome::Failed;
  }
  return coredb::Outcome::Pending;
}

void SyncTracker::notify_settled(std::uint64_t position, Clock::time_point since,
                                 std::move_only_function<void()> done) {
  {
    std::lock_guard lock(mu_);
    // Checking and queueing under one lock leaves no gap in which a confirmation could cover this
    // position and miss the wait.
    if (outcome_at(position, since, Clock::now()) == coredb::Outcome::Pending) {
      waits_.push_back(Wait{position, since + timeout_, std::move(done)});
      // The timer sleeps until the earliest deadline it knew; later ones (the usual case:
      // deadlines follow the order of the writes) need not wake it.
      if (since + timeout_ < timer_until_) timer_wake_.notify_one();
      return;
    }
  }
  done();
}

void SyncTracker::take_settled(Clock::time_point now,
                               std::vector<std::move_only_function<void()>>& out) {
  const std::uint64_t acked = acked_.load(std::memory_order_relaxed);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < waits_.size(); ++i) {
    // With acked at 5 and waits for 3, 8 and 5, the first and last go to `out`, 8 moves to index
    // 0, and the tail from index 1 is erased.
    if (waits_[i].position <= acked || now >= waits_[i].deadline) {
      out.push_back(std::move(waits_[i].done));
    } else {
      // Never moved onto itself: a self-moved std::move_only_function loses its target.
      if (kept != i) waits_[kept] = std::move(waits_[i]);
      ++kept;
    }
  }
  waits_.erase(waits_.begin() + static_cast<std::ptrdiff_t>(kept), waits_.end());
}

void SyncTracker::run_timer() {
  std::vector<std::move_only_function<void()>> settled;
  std::unique_lock lock(mu_);
  while (!stopped_.load(std::memory_order_relaxed)) {
    // With no waits this stays at max(), so the next one queued has an earlier deadline and wakes
    // the timer.
    timer_until_ = Clock::time_point::max();
    for (const Wait& w : waits_) timer_until_ = std::min(timer_until_, w.deadline);
    if (waits_.empty()) {
      timer_wake_.wait(lock);
    } else {
      timer_wake_.wait_until(lock, timer_until_);
    }
    take_settled(Clock::now(), settled);
    if (settled.empty()) continue;
    lock.unlock();
    for (auto& done : settled) done();
    settled.clear();
    lock.lock();
  }
}

void SyncTracker::observe_wait(Clock::duration waited) {
  WaitCounts& own = WaitBlocks::own();
  const double seconds = std::chrono::duration<double>(waited).count();
  // Finds the first bound not below the wait: 300 µs gives index 3 (0.0005), and 20 s passes every
  // bound and lands in the extra last bucket.
  const auto bound =
      std::lower_bound(SYNC_WAIT_SECONDS_BOUNDS.begin(), SYNC_WAIT_SECONDS_BOUNDS.end(), seconds);
  counting::bump(own.buckets[static_cast<std::size_t>(bound - SYNC_WAIT_SECONDS_BOUNDS.begin())]);
  counting::bump(own.nanos,
                 static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()));
}

SyncWaitSnapshot SyncTracker::wait_stats() {
  SyncWaitSnapshot s;
  std::uint64_t nanos = 0;
  WaitBlocks::visit([&](const WaitCounts& block) {
    for (std::size_t i = 0; i < SYNC_WAIT_BUCKETS; ++i) {
      s.buckets[i] += block.buckets[i].load(std::memory_order_relaxed);
    }
    nanos += block.nanos.load(std::memory_order_relaxed);
  });
  s.seconds = static_cast<double>(nanos) / 1e9;
  return s;
}

}  // namespace kord::replication
