/*
 * Tests the size-class arithmetic, the sum of the gauge's parts, and the two thresholds: the write
 * mark and the limit. The gauge is one object for the whole process, so the tests work relative to
 * what it already holds, take back what they add, and reset limit and baseline at the end. The
 * last test races threads for one free block.
 */
#include "memory/gauge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kord::memory {
namespace {

// The parts other tests may have left are subtracted from every figure.
class GaugeTest : public ::testing::Test {
 protected:
  void SetUp() override { set_baseline(0); }
  void TearDown() override {
    set_limit(0);
    set_baseline(0);
  }
};

TEST(AllocationSize, FollowsTheAllocatorsSizeClasses) {
  struct Case {
    // For 129, the highest power of two below it is 128, so the step is 128 / 4 = 32 and the
    // result 160. For 4097 the step is 1024 and the result 5120. The exact powers 256 and 16384
    // stay as they are.
    std::size_t request, size;
  } cases[] = {{0, 8},
               {1, 8},
               {8, 8},
               {9, 16},
               {16, 16},
               {17, 32},
               {33, 48},
               {77, 80},
               {128, 128},
               {129, 160},
               {160, 160},
               {161, 192},
               {256, 256},
               {257, 320},
               {513, 640},
               {4097, 5120},
               {16384, 16384},
               {16385, 20480},
               {(1u << 20) + 1, (1u << 20) + (1u << 18)}};
  for (const Case& c : cases) EXPECT_EQ(allocation_size(c.request), c.size) << c.request;
}

TEST_F(GaugeTest, UsedIsTheSumOfItsParts) {
  const std::uint64_t before = used();
  set_baseline(1000);
  add_table_bytes(500);
  add_buffer_bytes(250);
  EXPECT_EQ(used(), before + 1750);
  add_table_bytes(-500);
  add_buffer_bytes(-250);
  EXPECT_EQ(used(), before + 1000);
}

TEST_F(GaugeTest, TheWriteMarkLeavesRoomForBuffers) {
  struct Case {
    std::uint64_t limit, mark;
  } cases[] = {{0, 0},
               {1, 1},  // no room left: the mark is the limit itself
               {16 * 1024 * 1024, 15 * 1024 * 1024},
               {1ull << 40, (1ull << 40) - MOST_BUFFER_ROOM}};
  for (const Case& c : cases) {
    set_limit(c.limit);
    EXPECT_EQ(limit(), c.limit);
    EXPECT_EQ(write_mark(), c.mark) << c.limit;
  }
}

TEST_F(GaugeTest, WritesStopAtTheMarkAndBuffersAtTheLimit) {
  // SetUp has zeroed the baseline, so this is what the table and buffer parts already hold;
  // subtracting it below makes used() exactly 14999.
  const std::int64_t others = static_cast<std::int64_t>(used());
  set_limit(16000);  // mark 15000
  set_baseline(static_cast<std::uint64_t>(14999 - others));
  EXPECT_FALSE(at_write_mark());
  // 14999 + 1002 is 16001, one over the limit; 1001 reaches 16000 exactly and is granted, although
  // that is past the write mark.
  EXPECT_FALSE(try_add_buffer_bytes(1002));
  EXPECT_EQ(used(), 14999u) << "a refused reservation left its bytes";
  EXPECT_TRUE(try_add_buffer_bytes(1001));
  EXPECT_EQ(used(), 16000u);
  EXPECT_FALSE(try_add_buffer_bytes(1));
  add_buffer_bytes(-1001);
  // The table's byte brings used() from 14999 to 15000: reaching the mark is enough.
  add_table_bytes(1);
  EXPECT_TRUE(at_write_mark());
  add_table_bytes(-1);
  set_limit(0);
  set_baseline(1ull << 62);
  EXPECT_FALSE(at_write_mark()) << "no limit refuses nothing";
  // 2^62 + 2^40 would exceed nearly any limit, but with 0 the check returns before comparing.
  EXPECT_TRUE(try_add_buffer_bytes(1ull << 40));
  add_buffer_bytes(-(1ll << 40));
}

TEST_F(GaugeTest, ReservationsAtOnceNeverShareTheSameRoom) {
  // Room for one reservation, and eight threads that ask for it at the same moment.
  const std::int64_t others = static_cast<std::int64_t>(used());
  set_limit(1 << 24);
  for (int round = 0; round < 200; ++round) {
    // Leaves used() exactly 1024 below the limit, so a second grant would overshoot by 1024.
    set_baseline(static_cast<std::uint64_t>((1 << 24) - 1024 - others));
    std::atomic<bool> go{false};
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // Threads spin here until all eight exist; otherwise the first could finish before the
        // last was started and nothing would collide.
        while (!go.load(std::memory_order_acquire)) {
        }
        if (try_add_buffer_bytes(1024)) ++granted;
      });
    }
    go.store(true, std::memory_order_release);
    // Joining first makes `granted` final before it is read, and keeps the captured locals alive
    // while threads use them.
    for (auto& t : threads) t.join();
    // (Two that collide may both be refused: each sees the other's bytes for a moment.)
    ASSERT_LE(granted.load(), 1) << "round " << round;
    // Gives back what was granted, so the next round starts with the same room.
    add_buffer_bytes(-1024 * granted.load());
  }
}

}  // namespace
}  // namespace kord::memory
