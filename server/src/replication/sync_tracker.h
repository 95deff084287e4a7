#pragma once
// SyncTracker: a primary's knowledge of what its replicas hold, for `syncreplicas N` (N > 0).
//
// Each sender joins when its replica starts streaming and reports every confirmation: "every
// record up to this position is applied here". A replica counts while it is connected (joined),
// has confirmed at least once since (so a full copy is behind it: a replica confirms only
// while streaming) and its last confirmation is no older than the timeout.
//
//   - The write gate: enough() is true while at least N replicas count. A write action is
//     refused before it changes anything when it is not (err-no-sync-replicas).
//   - The settler of held answers (coredb/settler.h) for the replicas' cause: a write's
//     sequence number is Done once N replicas have confirmed a position at or past it, Failed
//     once `timeout` has passed since it took effect without that (err-sync-timeout: it took
//     effect here but may not survive this server's loss), and Failed for every pending one
//     after stop(). What replicas have confirmed stays known when they go, so the position
//     that N of them confirmed only grows.
//
// A thread of its own settles the waits whose time is up; confirmations settle the others on
// the sender's thread. The callbacks run outside the tracker's lock.
//
// The gate and outcome() read atomics only; the rest takes one short lock.
//
// Thread-safety: every member may be called from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "coredb/settler.h"

namespace kord::replication {

// The buckets of kord_replication_sync_wait_seconds: upper bounds, in seconds.
inline constexpr std::array<double, 17> SYNC_WAIT_SECONDS_BOUNDS = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,    0.1,    0.25,    0.5,    1.0,   2.5,    5.0,   10.0};
inline constexpr std::size_t SYNC_WAIT_BUCKETS = SYNC_WAIT_SECONDS_BOUNDS.size() + 1;

// Waits per bucket (not cumulative; the last one holds the rest) and their seconds added up.
struct SyncWaitSnapshot {
  std::array<std::uint64_t, SYNC_WAIT_BUCKETS> buckets{};
  double seconds = 0;
};

class SyncTracker final : public coredb::Settler {
 public:
  using ReplicaId = std::uint64_t;

  // Precondition: needed > 0, timeout > 0.
  SyncTracker(std::size_t needed, std::chrono::milliseconds timeout);
  ~SyncTracker();  // stop()
  SyncTracker(const SyncTracker&) = delete;
  SyncTracker& operator=(const SyncTracker&) = delete;

  // Starts the thread that settles waits whose time is up.
  void start();
  // Settles every pending wait as failed and ends the thread; later waits fail at once.
  void stop();

  // A change of role at run time (replication/role.h). step_down: this server no longer acts
  // as the primary; every position not yet confirmed is Failed, every pending wait is woken
  // now and later ones at once (the connection then answers err-not-primary; see
  // dbnet/connection_handler.cpp), instead of
  // waiting for confirmations that can no longer make a success. restart: it acts as the
  // primary again, with numbers from `acked` + 1 on: what replicas confirmed on an earlier
  // line of numbers is forgotten, and no replica counts before it confirms anew.
  void step_down();
  void restart(std::uint64_t acked);

  std::size_t needed() const { return needed_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // True while at least needed() replicas count (see above).
  bool enough(Clock::time_point now) const {
    return now.time_since_epoch().count() < fresh_until_.load(std::memory_order_acquire);
  }
  bool enough() const { return enough(Clock::now()); }
  // The highest position that needed() replicas have confirmed.
  std::uint64_t acked() const { return acked_.load(std::memory_order_acquire); }

  // A sender whose replica starts streaming; it does not count before its first confirm().
  ReplicaId join();
  void confirm(ReplicaId id, std::uint64_t position, Clock::time_point at);
  // The replica's connection ended.
  void leave(ReplicaId id);

  coredb::Outcome outcome(std::uint64_t position, Clock::time_point since) override {
    return outcome_at(position, since, Clock::now());
  }
  coredb::Outcome outcome_at(std::uint64_t position, Clock::time_point since,
                             Clock::time_point now) const;
  void notify_settled(std::uint64_t position, Clock::time_point since,
                      std::move_only_function<void()> done) override;

  // One write's wait from taking effect to its needed()-th confirmation, counted per thread
  // (nothing shared on the way of an answer). The counts are the process's: one primary per
  // process.
  static void observe_wait(Clock::duration waited);
  static SyncWaitSnapshot wait_stats();

 private:
  struct Replica {
    ReplicaId id;
    bool confirmed = false;  // since it joined
    std::uint64_t position = 0;
    Clock::time_point last{};
  };
  struct Wait {
    std::uint64_t position;
    Clock::time_point deadline;
    std::move_only_function<void()> done;
  };

  // Under mu_: brings fresh_until_ and acked_ up to date with replicas_.
  void recount();
  // Under mu_: moves the waits that are settled now into `out`.
  void take_settled(Clock::time_point now, std::vector<std::move_only_function<void()>>& out);
  void run_timer();

  // Constant after construction.
  const std::size_t needed_;
  const std::chrono::milliseconds timeout_;

  // Steady-clock ticks until which enough() holds (0: not now); written under mu_.
  std::atomic<Clock::rep> fresh_until_{0};
  std::atomic<std::uint64_t> acked_{0};  // written under mu_
  std::atomic<bool> stopped_{false};     // written under mu_
  std::atomic<bool> stepped_down_{false};  // written under mu_

  mutable std::mutex mu_;
  std::condition_variable timer_wake_;
  std::vector<Replica> replicas_;  // guarded by mu_
  std::vector<Wait> waits_;        // guarded by mu_
  // Guarded by mu_: the deadline the timer thread sleeps until (max: none).
  Clock::time_point timer_until_ = Clock::time_point::max();
  ReplicaId next_id_ = 1;          // guarded by mu_
  std::thread timer_;
};

}  // namespace kord::replication
