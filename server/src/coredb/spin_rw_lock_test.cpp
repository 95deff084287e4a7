#include "coredb/spin_rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "coredb/test_affinity.h"

namespace kord::coredb {
namespace {

// Many more threads than processors, all on one processor: a holder is preempted all the
// time, so waiters must give the processor back for anyone to finish. Writers keep two plain
// counters equal under the write lock; readers must never see them differ.
TEST(SpinRwLock, ExcludesWritersFromEveryoneWhenThreadsOutnumberProcessors) {
  constexpr int WRITERS = 16;
  constexpr int READERS = 16;
  constexpr int ROUNDS = 2000;
  SpinRwLock lock;
  long a = 0;
  long b = 0;
  std::atomic<long> torn{0};
  std::atomic<long> reads{0};
  ASSERT_TRUE(test_support::run_pinned(1, [&] {
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < ROUNDS; ++i) {
          WriteGuard g(lock);
          ++a;
          std::this_thread::yield();  // invite a preemption inside the critical section
          ++b;
        }
      });
    }
    for (int r = 0; r < READERS; ++r) {
      threads.emplace_back([&] {
        for (int i = 0; i < ROUNDS; ++i) {
          ReadGuard g(lock);
          if (a != b) torn.fetch_add(1, std::memory_order_relaxed);
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (auto& t : threads) t.join();
  }));
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(reads.load(), long{READERS} * ROUNDS);
  EXPECT_EQ(a, long{WRITERS} * ROUNDS);
  EXPECT_EQ(b, a);
}

// Readers hold the lock together: a reader inside does not keep a second reader out.
TEST(SpinRwLock, ReadersShareTheLock) {
  SpinRwLock lock;
  ReadGuard first(lock);
  std::atomic<bool> second_in{false};
  std::thread t([&] {
    ReadGuard second(lock);
    second_in = true;
  });
  t.join();  // would never return if the second reader were excluded
  EXPECT_TRUE(second_in.load());
}

}  // namespace
}  // namespace kord::coredb
