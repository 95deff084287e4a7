#pragma once
// SpinRwLock: a reader-writer lock that waits by spinning with the pause hint and never
// sleeps. Meant for critical sections of one hash-table operation; never hold it across I/O.
//
// Readers share the lock; a writer excludes everyone. A waiting writer raises a flag that
// stops new readers from entering, so a steady stream of readers cannot starve it.
// Thread-safe; not recursive (a thread must not take it twice).

#include <immintrin.h>

#include <atomic>
#include <cstdint>

namespace kord::coredb {

class SpinRwLock {
 public:
  void lock() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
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
      _mm_pause();
      s = state_.load(std::memory_order_relaxed);
    }
  }

  void unlock() noexcept { state_.fetch_and(~WRITER, std::memory_order_release); }

  void lock_shared() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & (WRITER | WAITING)) == 0) {
        if (state_.compare_exchange_weak(s, s + READER, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      _mm_pause();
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
