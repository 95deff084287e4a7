// The tracker behind `syncreplicas`: which replicas count, and when a write's position is
// settled.

#include "replication/sync_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kord::replication {
namespace {

using namespace std::chrono_literals;
using Clock = SyncTracker::Clock;
using coredb::Outcome;

// A replica in a counting case: whether it confirms, and how long before `now` it last did.
struct ReplicaSeen {
  bool confirms;
  Clock::duration ago;
  // Applied after the confirmation, so a case can show that leaving cancels a fresh one.
  bool left = false;
};

struct CountCase {
  std::string name;
  std::size_t needed;
  std::vector<ReplicaSeen> replicas;
  bool enough;
};

TEST(SyncTrackerTest, CountsOnlyConnectedReplicasWhoseLastConfirmationIsRecent) {
  constexpr auto timeout = 1000ms;
  // The cases around the timeout pin the edge: a confirmation counts at 1 ns short of it and no
  // longer at exactly its length, because enough() compares with a strict less-than.
  const std::vector<CountCase> cases = {
      {"no replica", 1, {}, false},
      {"connected, not yet confirmed (its full copy is not done)", 1, {{false, 0ms}}, false},
      {"confirmed just now", 1, {{true, 0ms}}, true},
      {"confirmed just within the timeout", 1, {{true, timeout - 1ns}}, true},
      {"last confirmed exactly the timeout ago", 1, {{true, timeout}}, false},
      {"confirmed long ago", 1, {{true, 10s}}, false},
      {"confirmed, then disconnected", 1, {{true, 0ms, true}}, false},
      {"two needed, one fresh", 2, {{true, 0ms}, {true, 2s}}, false},
      {"two needed, one not confirmed", 2, {{true, 0ms}, {false, 0ms}}, false},
      {"two needed, both fresh", 2, {{true, 0ms}, {true, 500ms}}, true},
      {"two needed, two of three fresh", 2, {{true, 5s}, {true, 0ms}, {true, 900ms}}, true},
  };
  for (const auto& c : cases) {
    SyncTracker tracker(c.needed, timeout);
    // Taken once and used for both the confirmations and the check, so the ages are exact however
    // slowly the test runs.
    const auto now = Clock::now();
    for (const auto& r : c.replicas) {
      const auto id = tracker.join();
      if (r.confirms) tracker.confirm(id, 1, now - r.ago);
      if (r.left) tracker.leave(id);
    }
    // In the case with three replicas, the freshness deadlines lie at now - 4 s, now + 1 s and now
    // + 100 ms. The second largest is now + 100 ms, so two still count.
    EXPECT_EQ(tracker.enough(now), c.enough) << c.name;
  }
}

// Times are passed in rather than slept through. The first confirmation is good until t0 + 100 ms,
// the second until t0 + 240 ms, so the same check at t0 + 150 ms changes its answer.
TEST(SyncTrackerTest, AReplicaThatConfirmsAgainCountsAgain) {
  SyncTracker tracker(1, 100ms);
  const auto t0 = Clock::now();
  const auto id = tracker.join();
  tracker.confirm(id, 5, t0);
  EXPECT_FALSE(tracker.enough(t0 + 150ms));
  // The position is the same as before; the newer time alone makes the replica count again.
  tracker.confirm(id, 5, t0 + 140ms);
  EXPECT_TRUE(tracker.enough(t0 + 150ms));
}

TEST(SyncTrackerTest, APositionIsAckedOnceTheNeededNumberOfReplicasHoldIt) {
  SyncTracker tracker(2, 1000ms);
  const auto now = Clock::now();
  const auto a = tracker.join();
  const auto b = tracker.join();
  // With a single confirmed replica there is no second-largest position, so recount() returns
  // before touching acked_.
  tracker.confirm(a, 10, now);
  EXPECT_EQ(tracker.acked(), 0u) << "one replica of two";
  tracker.confirm(b, 7, now);
  EXPECT_EQ(tracker.acked(), 7u);
  // A confirmation never takes back what the replica confirmed before.
  tracker.confirm(b, 3, now);
  EXPECT_EQ(tracker.acked(), 7u);
  // The replicas now hold 10 and 12; the smaller is what both have, so acked moves to 10 and not
  // to 12.
  tracker.confirm(b, 12, now);
  EXPECT_EQ(tracker.acked(), 10u);
  // What was confirmed stays confirmed when a replica goes.
  tracker.leave(a);
  EXPECT_EQ(tracker.acked(), 10u);
  // One replica remains of the two needed, which sets the freshness deadline to 0 although the
  // remaining confirmation is recent.
  EXPECT_FALSE(tracker.enough(now));
  // A confirmation from a replica that left counts for nothing.
  tracker.confirm(a, 50, now);
  EXPECT_EQ(tracker.acked(), 10u);
}

TEST(SyncTrackerTest, OutcomeIsDoneWhenConfirmedAndFailedOnceTheTimeoutHasPassed) {
  SyncTracker tracker(1, 100ms);
  const auto since = Clock::now();
  tracker.confirm(tracker.join(), 4, since);
  struct Case {
    std::uint64_t position;
    Clock::duration after;
    Outcome outcome;
  };
  // Position 3 is Done even 5 s later, since confirmation is checked before time. Position 5 is
  // unconfirmed and turns from Pending to Failed at exactly 100 ms.
  const Case cases[] = {
      {4, 0ms, Outcome::Done},     {3, 5s, Outcome::Done},      {5, 0ms, Outcome::Pending},
      {5, 99ms, Outcome::Pending}, {5, 100ms, Outcome::Failed}, {500, 1s, Outcome::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tracker.outcome_at(c.position, since, since + c.after), c.outcome)
        << "position " << c.position << " after " << c.after.count() << " ns";
  }
}

// Counts the calls of done callbacks, from any thread.
struct Settled {
  // Atomic because a callback may run on the timer thread while the test thread reads the count.
  std::atomic<int> count{0};
  std::move_only_function<void()> callback() {
    // Captures this object by pointer, so it must outlive any wait that may still call it.
    return [this] { count.fetch_add(1); };
  }
};

TEST(SyncTrackerTest, AConfirmationSettlesTheWaitsItCoversAndNoOthers) {
  // The 10 s timeout is far longer than the test should take, so the confirmations settle the
  // waits and not the timer.
  SyncTracker tracker(1, 10s);
  tracker.start();
  const auto id = tracker.join();
  const auto since = Clock::now();
  Settled low, high;
  tracker.notify_settled(3, since, low.callback());
  tracker.notify_settled(8, since, high.callback());
  EXPECT_EQ(low.count + high.count, 0);
  tracker.confirm(id, 5, Clock::now());
  // Can be checked without waiting: confirm() runs the callbacks it settles before it returns.
  EXPECT_EQ(low.count, 1);
  EXPECT_EQ(high.count, 0);
  tracker.confirm(id, 8, Clock::now());
  EXPECT_EQ(high.count, 1);
  EXPECT_EQ(tracker.outcome(8, since), Outcome::Done);
  // Already settled: at once, on the caller's thread.
  Settled again;
  tracker.notify_settled(2, since, again.callback());
  EXPECT_EQ(again.count, 1);
}

TEST(SyncTrackerTest, AWaitWithoutConfirmationIsSettledAsFailedWhenItsTimeIsUp) {
  // Nothing confirms position 2, so only the timer thread can wake this wait; the first
  // confirmation covers just position 1.
  SyncTracker tracker(1, 50ms);
  tracker.start();
  tracker.confirm(tracker.join(), 1, Clock::now());
  const auto since = Clock::now();
  std::promise<Clock::time_point> woke;
  tracker.notify_settled(2, since, [&] { woke.set_value(Clock::now()); });
  auto when = woke.get_future();
  // The 5 s limit only keeps a broken timer from hanging the test; the wait is due after 50 ms.
  ASSERT_EQ(when.wait_for(5s), std::future_status::ready);
  // The timer may run late but not early, so only the lower limit is checked.
  EXPECT_GE(when.get(), since + 50ms);
  EXPECT_EQ(tracker.outcome(2, since), Outcome::Failed);
}

TEST(SyncTrackerTest, StopSettlesEveryPendingWaitAsFailed) {
  // Ten minutes rules out expiry, so the callbacks counted below come from stop().
  SyncTracker tracker(1, 10min);
  tracker.start();
  tracker.confirm(tracker.join(), 1, Clock::now());
  const auto since = Clock::now();
  Settled waiting;
  tracker.notify_settled(2, since, waiting.callback());
  tracker.notify_settled(3, since, waiting.callback());
  tracker.stop();
  EXPECT_EQ(waiting.count, 2);
  EXPECT_EQ(tracker.outcome(2, since), Outcome::Failed);
  // Stopping fails what is unconfirmed but does not take back position 1, which was confirmed
  // before.
  EXPECT_EQ(tracker.outcome(1, since), Outcome::Done);
  EXPECT_FALSE(tracker.enough());
  Settled later;
  // After stop() no thread is left to settle a wait, so the callback must run inside this call.
  tracker.notify_settled(4, Clock::now(), later.callback());
  EXPECT_EQ(later.count, 1);
}

TEST(SyncTrackerTest, SteppingDownWakesEveryWaitAtOnceAndRestartingForgetsTheOldLine) {
  SyncTracker tracker(1, 10min);
  tracker.start();
  tracker.confirm(tracker.join(), 40, Clock::now());
  const auto since = Clock::now();
  Settled waiting;
  tracker.notify_settled(41, since, waiting.callback());
  tracker.notify_settled(42, since, waiting.callback());
  tracker.step_down();
  EXPECT_EQ(waiting.count, 2) << "a wait stayed for confirmations that can make no success";
  EXPECT_EQ(tracker.outcome(41, since), Outcome::Failed);
  // Still Done after stepping down, because acked_ keeps 40 until restart() replaces it.
  EXPECT_EQ(tracker.outcome(40, since), Outcome::Done);
  Settled later;
  tracker.notify_settled(43, since, later.callback());
  EXPECT_EQ(later.count, 1) << "a wait after stepping down was not woken at once";

  // Primary again, from record 11 of another line: 40 was confirmed on the old one.
  tracker.restart(10);
  EXPECT_EQ(tracker.acked(), 10u);
  // Pending shows two things at once: the step-down flag is cleared, and the old 40, which would
  // have made 11 Done, is gone.
  EXPECT_EQ(tracker.outcome(11, Clock::now()), Outcome::Pending);
  EXPECT_FALSE(tracker.enough()) << "a replica of the old line still counts";
  Settled fresh;
  tracker.notify_settled(11, Clock::now(), fresh.callback());
  EXPECT_EQ(fresh.count, 0);
  // Joins anew, since restart() emptied the replica list and the earlier id no longer matches an
  // entry.
  tracker.confirm(tracker.join(), 11, Clock::now());
  EXPECT_EQ(fresh.count, 1);
  EXPECT_TRUE(tracker.enough());
}

TEST(SyncTrackerTest, WaitsAreCountedInTheirBuckets) {
  // The counts belong to the process and other tests may add to them, so only differences are
  // compared.
  const auto before = SyncTracker::wait_stats();
  SyncTracker::observe_wait(40us);                               // first bucket (up to 50 µs)
  // Joined before the counts are read, so the test also needs the counts of a finished thread to
  // be included.
  std::thread([] { SyncTracker::observe_wait(300us); }).join();  // up to 500 µs, elsewhere
  SyncTracker::observe_wait(20s);                                // beyond the last bound
  const auto after = SyncTracker::wait_stats();
  EXPECT_EQ(after.buckets[0] - before.buckets[0], 1u);
  EXPECT_EQ(after.buckets[3] - before.buckets[3], 1u);
  EXPECT_EQ(after.buckets[SYNC_WAIT_BUCKETS - 1] - before.buckets[SYNC_WAIT_BUCKETS - 1], 1u);
  // 40 µs + 300 µs + 20 s = 20.00034 s; the tolerance allows for rounding in the conversion to
  // double.
  EXPECT_NEAR(after.seconds - before.seconds, 20.00034, 1e-6);
}

}  // namespace
}  // namespace kord::replication
