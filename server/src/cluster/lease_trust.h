#pragma once
// LeaseTrust: whether a primary may still believe it holds its lease, by the monotonic clock.
//
// etcd counts a lease's time from when a renewal reaches it, which is never before the renewal
// was sent. So a lease renewed by a request sent at S lasts at least until S + ttl, whatever
// the network or a pause of this process did meanwhile; trusting it until S + ttl - margin
// leaves the margin for the two clocks' rates and etcd's own timer. A renewal whose answer
// comes late therefore never extends the trust beyond what its send time allows, and a process
// that was paused finds on waking that the time has passed and trusts nothing.
//
// Threads: renewed() is called by the election's thread, trusted() from any thread (the
// server's write path); both are lock-free.

#include <atomic>
#include <chrono>

namespace kord::cluster {

class LeaseTrust {
 public:
  using Clock = std::chrono::steady_clock;

  // `window` = ttl - margin; must be positive.
  explicit LeaseTrust(Clock::duration window) : window_(window) {}

  // A renewal (or the grant) sent at `sent` succeeded. Never moves the trust backwards.
  void renewed(Clock::time_point sent) {
    const auto until = (sent + window_).time_since_epoch().count();
    auto seen = until_.load(std::memory_order_relaxed);
    while (seen < until &&
           !until_.compare_exchange_weak(seen, until, std::memory_order_release,
                                         std::memory_order_relaxed)) {
    }
  }
  // Trust nothing until the next renewal (the lease is known to be gone, or was given up).
  void revoke() { until_.store(0, std::memory_order_release); }

  // The end of the trust (the clock's epoch when there is none).
  Clock::time_point until() const {
    return Clock::time_point(Clock::duration(until_.load(std::memory_order_acquire)));
  }
  bool trusted(Clock::time_point now = Clock::now()) const {
    return now.time_since_epoch().count() < until_.load(std::memory_order_acquire);
  }

 private:
  const Clock::duration window_;
  std::atomic<Clock::rep> until_{0};
};

}  // namespace kord::cluster
