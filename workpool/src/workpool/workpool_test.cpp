/*
 * Runs real worker pools and checks what their threads did. The counting tests build pools from
 * functions that record into one shared, mutex-guarded Tally, finish the pool by scope exit or
 * execute_and_finish_iter, then compare the records with the expected items and thread ids. Most
 * of those reads take no lock, so they rely on the workers having ended by then. The iterator-pool
 * test checks a process-wide size instead, and the death tests let a child process fail and match
 * its exit code and error output.
 */
#include "workpool/workpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <numeric>
#include <set>

namespace workpool {
namespace {

// What the workers of one pool did, shared by the functions of that pool.
struct Tally {
  // Guards the four containers below. The mismatch counter is atomic because the exit function
  // bumps it before taking this lock.
  std::mutex mu;
  std::vector<int> items;                      // every item the loop function saw, in run order
  std::multimap<int, std::thread::id> ran_on;  // item -> the worker thread that ran it
  // A multiset keeps repeated ids, so a second init on the same thread would raise the size
  // instead of vanishing.
  std::multiset<std::thread::id> inits;        // one entry per init call
  std::multiset<std::thread::id> exits;        // one entry per exit call, from the state
  std::atomic<int> exit_state_mismatch{0};

  // Takes the mutex itself, so a caller must not already hold it. Sorting removes the run order,
  // which varies with several workers.
  std::vector<int> sorted_items() {
    std::lock_guard lock(mu);
    std::vector<int> copy = items;
    std::sort(copy.begin(), copy.end());
    return copy;
  }
};

// Made by init on the worker's own thread, so a later call can tell whether it received the state
// of its own thread.
struct State {
  std::thread::id owner;
};

// Each lambda holds its own shared_ptr, so the tally lives as long as any function that may still
// write to it.
auto counting_pool(std::size_t threads, std::shared_ptr<Tally> tally) {
  auto init = [tally] {
    std::lock_guard lock(tally->mu);
    tally->inits.insert(std::this_thread::get_id());
    return State{std::this_thread::get_id()};
  };
  auto loop = [tally](State& state, int item) {
    std::lock_guard lock(tally->mu);
    tally->items.push_back(item);
    tally->ran_on.emplace(item, state.owner);
  };
  auto exit_fn = [tally](State& state) {
    if (state.owner != std::this_thread::get_id()) ++tally->exit_state_mismatch;
    std::lock_guard lock(tally->mu);
    tally->exits.insert(state.owner);
  };
  return make_workpool<int>(threads, init, loop, exit_fn, false);
}

// iota_items(3) gives {0, 1, 2}. n must not be negative, since the cast would turn it into a huge
// size.
std::vector<int> iota_items(int n) {
  std::vector<int> items(static_cast<std::size_t>(n));
  std::iota(items.begin(), items.end(), 0);
  return items;
}

TEST(Workpool, IdlePoolRunsInitAndExitOncePerThread) {
  auto tally = std::make_shared<Tally>();
  { auto pool = counting_pool(3, tally); }
  EXPECT_EQ(tally->inits.size(), 3u);
  EXPECT_EQ(std::set<std::thread::id>(tally->inits.begin(), tally->inits.end()).size(), 3u);
  EXPECT_EQ(tally->exits, tally->inits);
  EXPECT_EQ(tally->exit_state_mismatch.load(), 0);
  EXPECT_TRUE(tally->items.empty());
}

TEST(Workpool, EveryJobRunsExactlyOnceBeforeFinishReturns) {
  struct Case {
    std::size_t threads;
    int items;
  };
  // Sixteen threads for three items leaves at least thirteen workers without a job, and they must
  // still run init and exit.
  for (Case c : {Case{4, 10}, Case{1, 100}, Case{8, 20000}, Case{16, 3}}) {
    auto tally = std::make_shared<Tally>();
    auto pool = counting_pool(c.threads, tally);
    std::move(pool).execute_and_finish_iter(iota_items(c.items));
    // Comparing whole sorted lists catches both losses and repeats: for three items, running 1
    // twice would give {0, 1, 1, 2}.
    EXPECT_EQ(tally->sorted_items(), iota_items(c.items)) << c.threads << " threads";
    EXPECT_EQ(tally->exits.size(), c.threads);
    EXPECT_EQ(tally->exits, tally->inits);
  }
}

TEST(Workpool, TakenMeterCountsEveryMessageAndOutlivesThePool) {
  auto tally = std::make_shared<Tally>();
  auto pool = counting_pool(3, tally);
  // Fetched before the pool is moved from, as the count is read again after that.
  auto taken = pool.taken_meter();
  EXPECT_EQ(taken(), 0u);
  std::move(pool).execute_and_finish_iter(iota_items(10));
  // Ten jobs and one stop message per worker, read after the pool has gone.
  EXPECT_EQ(taken(), 13u);
}

TEST(Workpool, SubmitFromSeveralThreadsLosesNothing) {
  auto tally = std::make_shared<Tally>();
  {
    auto pool = counting_pool(4, tally);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      // p is copied because the loop changes it. Producer p submits p * 1000 to p * 1000 + 999, so
      // four producers cover 0 to 3999 without overlap.
      producers.emplace_back([&pool, p] {
        for (int i = 0; i < 1000; ++i) pool.submit(p * 1000 + i);
      });
    }
    // The producers hold a reference to the pool, so they must end before this scope destroys it.
    for (std::thread& t : producers) t.join();
  }
  EXPECT_EQ(tally->sorted_items(), iota_items(4000));
}

TEST(Workpool, OneWorkerTakesJobsInQueueOrder) {
  auto tally = std::make_shared<Tally>();
  {
    auto pool = counting_pool(1, tally);
    for (int i = 0; i < 500; ++i) pool.submit(i);
  }
  // Compares the unsorted record, since the order itself is under test.
  EXPECT_EQ(tally->items, iota_items(500));
}

TEST(Workpool, CloneIsAFreshIndependentPool) {
  auto tally = std::make_shared<Tally>();
  auto original = counting_pool(2, tally);
  // The clone's functions share the same tally, so the two pools are told apart by item number:
  // below 100 for the original, 100 and up for the clone.
  auto clone = original;
  EXPECT_EQ(clone.thread_count(), 2u);
  // Finishing the original leaves the clone's threads running and able to take work.
  std::move(original).execute_and_finish_iter(iota_items(5));
  {
    // The clone's workers are still alive and may be recording, so this read needs the lock.
    std::lock_guard lock(tally->mu);
    EXPECT_EQ(tally->exits.size(), 2u);
  }
  std::move(clone).execute_and_finish_iter({100, 101});
  EXPECT_EQ(tally->sorted_items(), (std::vector<int>{0, 1, 2, 3, 4, 100, 101}));
  // Four threads ran init (all alive at once, so four distinct ids) and each exited once.
  std::set<std::thread::id> all(tally->inits.begin(), tally->inits.end());
  EXPECT_EQ(tally->inits.size(), 4u);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(tally->exits, tally->inits);
  // The original's jobs ran only on its threads, the clone's only on the others.
  std::set<std::thread::id> original_threads, clone_threads;
  for (const auto& [item, thread] : tally->ran_on) {
    (item >= 100 ? clone_threads : original_threads).insert(thread);
  }
  // Only overlap is checked, not set sizes, because one worker may have taken all of its pool's
  // jobs.
  for (std::thread::id t : clone_threads) EXPECT_FALSE(original_threads.contains(t));
}

TEST(Workpool, IterPoolKeepsTheFirstConfiguredSize) {
  // The only test in this program that sets the iterator-pool flag: the size is process-wide.
  auto noop_init = [] { return 0; };
  auto noop_loop = [](int&, int) {};
  auto noop_exit = [](int&) {};
  {
    auto first = make_workpool<int>(3, noop_init, noop_loop, noop_exit, true);
    EXPECT_EQ(iter_pool_threads(), 3u);
    // The request for 5 has no effect, because the first pool already fixed the size at 3.
    auto second = make_workpool<int>(5, noop_init, noop_loop, noop_exit, true);
    auto clone = second;
    EXPECT_EQ(iter_pool_threads(), 3u);
  }
  EXPECT_EQ(iter_pool_threads(), 3u);
  EXPECT_FALSE(configure_iter_pool(7));
}

using WorkpoolDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest first, which keeps the child processes from
// being started after other tests have used threads.
TEST(WorkpoolDeathTest, ZeroThreadsIsRefused) {
  auto tally = std::make_shared<Tally>();
  // The statement runs in a child process, so the parent survives the exit. The anchors require
  // this message to be the whole error output.
  EXPECT_EXIT({ auto pool = counting_pool(0, tally); }, ::testing::ExitedWithCode(1),
              "^Runtime panic: Bad value `0` for thread count\n$");
}

TEST(WorkpoolDeathTest, FailedWorkerEndsTheProgramWhenJoined) {
  struct Case {
    const char* name;
    bool fail_init;
    bool fail_loop;
    bool fail_exit;
    const char* message;
  };
  // Each case fails in exactly one stage. In the "exit" case all ten jobs succeed, and the error
  // first appears when a worker shuts down.
  for (Case c : {Case{"init", true, false, false, "A worker thread failed: no connection"},
                 Case{"loop", false, true, false, "A worker thread failed: write failed"},
                 Case{"exit", false, false, true, "A worker thread failed: close failed"}}) {
    auto init = [c]() -> std::expected<int, std::string> {
      if (c.fail_init) return std::unexpected("no connection");
      return 0;
    };
    auto loop = [c](int&, int) -> std::expected<void, std::string> {
      if (c.fail_loop) return std::unexpected("write failed");
      return {};
    };
    auto exit_fn = [c](int&) -> std::expected<void, std::string> {
      if (c.fail_exit) return std::unexpected("close failed");
      return {};
    };
    EXPECT_EXIT(
        {
          auto pool = make_workpool<int>(2, init, loop, exit_fn, false);
          std::move(pool).execute_and_finish_iter(iota_items(10));
        },
        ::testing::ExitedWithCode(1), c.message)
        << c.name;
  }
}

TEST(WorkpoolDeathTest, ExceptionInAWorkerIsAFailureNotACrash) {
  auto init = [] { return 0; };
  auto loop = [](int&, int item) {
    // Only one item equals 3, so at most one worker can fail. An exception escaping a std::thread
    // would call std::terminate, which by default aborts instead of exiting with code 1.
    if (item == 3) throw std::runtime_error("bad item");
  };
  auto exit_fn = [](int&) {};
  EXPECT_EXIT(
      {
        auto pool = make_workpool<int>(2, init, loop, exit_fn, false);
        std::move(pool).execute_and_finish_iter(iota_items(10));
      },
      ::testing::ExitedWithCode(1), "^Runtime panic: A worker thread failed: bad item\n$");
}

}  // namespace
}  // namespace workpool
