#pragma once
// LeaseDeadline: until when a primary in cluster mode may still acknowledge writes, by the
// steady clock. The election moves it (its own thread); the write gate and the release of
// answers held for replicas compare it with the clock before a write can be answered as a
// success. Past it, or while it is closed, such answers are err-not-primary.
//
// Why a deadline rather than a flag: a process that was paused (SIGSTOP, a stalled VM) wakes up
// with every flag as it left them, and its threads may answer what they read while paused
// before the election's thread runs again. The clock has moved on meanwhile, so comparing it
// with a deadline set before the pause refuses those answers without waiting for anyone.
//
// Present only in cluster mode (CoreDB::lease is null otherwise): a server without it never
// reads the clock for this.
//
// Threads: extend_to and close from the election's thread; open from any thread. Lock-free.

#include <atomic>
#include <chrono>

namespace kord::coredb {

class LeaseDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes may be acknowledged until `until` (it replaces the deadline, which may move back:
  // the election knows best how long its lease can be trusted).
  void set(Clock::time_point until) {
    until_.store(until.time_since_epoch().count(), std::memory_order_release);
  }
  // No write is acknowledged until the next set().
  void close() { until_.store(CLOSED, std::memory_order_release); }
  bool open(Clock::time_point now = Clock::now()) const {
    return now.time_since_epoch().count() < until_.load(std::memory_order_acquire);
  }

 private:
  static constexpr Clock::rep CLOSED = 0;
  std::atomic<Clock::rep> until_{CLOSED};  // steady-clock ticks
};

}  // namespace kord::coredb
