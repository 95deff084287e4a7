#pragma once
// SpinRwLock: a reader-writer lock for critical sections of one hash-table operation; never
// hold it across I/O.
//
// Readers share the lock; a writer excludes everyone. A waiting writer raises a flag that
// stops new readers from entering, so a steady stream of readers cannot starve it.
// Thread-safe; not recursive (a thread must not take it twice).
//
// Waiting: a waiter spins with the pause hint for up to SPIN_LIMIT attempts, then yields the
// processor between further attempts; it never sleeps. When threads outnumber processors the
// holder may have been preempted, and a waiter that only spun would burn the very time slice
// the holder needs to finish and release.

#include <atomic>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kord::coredb {

// Tells the processor that this thread is spinning, so that it saves power and lets a sibling
// hardware thread run; a plain compiler barrier where the architecture has no such hint.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

// One waiter's back-off: pause while the wait is likely short, yield once it is not.
class SpinBackoff {
 public:
  // Pause-hint spins before the waiter starts yielding. One pause takes 10-40 ns, so this
  // outlasts an ordinary table operation; a wait longer than that means the holder is
  // preempted or growing its shard, and yielding sooner measured better than spinning longer.
  static constexpr unsigned SPIN_LIMIT = 16;

  void wait() noexcept {
    if (spins_ < SPIN_LIMIT) {
      ++spins_;
      cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }

  bool yielding() const noexcept { return spins_ >= SPIN_LIMIT; }

 private:
  unsigned spins_ = 0;
};

class SpinRwLock {
 public:
  void lock() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    SpinBackoff backoff;
    for (;;) {
      // Free apart from (possibly our own) waiting flag: take it, clearing the flag.
      if ((s & ~WAITING) == 0) {
        if (state_.compare_exchange_weak(s, WRITER, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      if ((s & WAITING) == 0) state_.fetch_or(WAITING, std::memory_order_relaxed);
      backoff.wait();
      s = state_.load(std::memory_order_relaxed);
    }
  }

  // Takes the lock for writing only if no reader or writer holds it; never waits.
  bool try_lock() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & ~WAITING) == 0 &&
           state_.compare_exchange_strong(s, WRITER, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() noexcept { state_.fetch_and(~WRITER, std::memory_order_release); }

  void lock_shared() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    SpinBackoff backoff;
    for (;;) {
      if ((s & (WRITER | WAITING)) == 0) {
        if (state_.compare_exchange_weak(s, s + READER, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      backoff.wait();
      s = state_.load(std::memory_order_relaxed);
    }
  }

  void unlock_shared() noexcept { state_.fetch_sub(READER, std::memory_order_release); }

 private:
  static constexpr std::uint32_t WRITER = 1;
  static constexpr std::uint32_t WAITING = 2;
  static constexpr std::uint32_t READER = 4;  // readers are counted from bit 2 up

  std::atomic<std::uint32_t> state_{0};
};

// Scoped holders, in the spirit of std::lock_guard / std::shared_lock.
class ReadGuard {
 public:
  explicit ReadGuard(SpinRwLock& l) noexcept : l_(l) { l_.lock_shared(); }
  ~ReadGuard() { l_.unlock_shared(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  SpinRwLock& l_;
};

class WriteGuard {
 public:
  explicit WriteGuard(SpinRwLock& l) noexcept : l_(l) { l_.lock(); }
  ~WriteGuard() { l_.unlock(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  SpinRwLock& l_;
};

}  // namespace kord::coredb
