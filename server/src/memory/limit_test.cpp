/*
 * Checks how the memory limit is chosen and how crossings of the write mark are counted and
 * logged. The fixture moves the process-wide use through the baseline alone, so no test has to
 * allocate real memory. Every test captures the log to count its lines.
 */
#include "memory/limit.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace kord::memory {
namespace {

using testing::LogCapture;

// Puts the use at the mark plus `over` bytes (over may be negative).
void use_at_mark(std::int64_t over) {
  // With the baseline at 0, used() gives only the rest of the account, which is then subtracted so
  // that the sum lands exactly on the target.
  set_baseline(0);
  const auto others = static_cast<std::int64_t>(used());
  set_baseline(static_cast<std::uint64_t>(static_cast<std::int64_t>(write_mark()) + over - others));
}

class LimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_limit(1600000);  // mark 1500000
    // Puts 500000 bytes in use, far enough below the mark for watch_once to clear the flag; the
    // limit must be set first, since watch_once returns early at mark 0.
    use_at_mark(-1000000);
    watch_once(false);  // forgets a crossing an earlier test left
  }
  void TearDown() override {
    set_limit(0);
    set_baseline(0);
  }
};

TEST(ChooseLimit, SettingCgroupOrNothing) {
  LogCapture logs("kord::memory");
  EXPECT_EQ(choose_limit(std::uint64_t{5000}, std::uint64_t{100000}), 5000u);
  EXPECT_EQ(choose_limit(std::uint64_t{0}, std::uint64_t{100000}), 0u) << "0 turns it off";
  EXPECT_EQ(choose_limit(std::nullopt, std::uint64_t{100000}), 90000u);
  EXPECT_EQ(choose_limit(std::nullopt, std::nullopt), 0u);
  // Four calls give three lines: with neither a setting nor a cgroup limit nothing is logged.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "Memory limit: 5000 bytes", "No memory limit (maxmemory is 0)",
                "Memory limit: 90000 bytes, 90 % of the cgroup's limit of 100000 bytes "
                "(maxmemory not set)"}));
}

TEST_F(LimitTest, RefusalsAreCountedAndLoggedOncePerCrossing) {
  LogCapture logs("kord::memory");
  // The count runs since process start, so only the difference counts.
  const std::uint64_t refused = writes_refused();
  EXPECT_TRUE(admit_growth());
  use_at_mark(0);
  EXPECT_FALSE(admit_growth());
  EXPECT_FALSE(admit_growth());
  EXPECT_EQ(writes_refused(), refused + 2);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with("Memory limit reached: ")) << logs.lines()[0];

  // Just under the mark writes go on, but the crossing back is logged only with some room.
  use_at_mark(-1);
  EXPECT_TRUE(admit_growth());
  watch_once(false);
  EXPECT_EQ(logs.lines().size(), 1u);
  // The margin is 1500000 / 64 = 23437, so 1499999 above stayed silent while 1400000 is logged.
  use_at_mark(-100000);
  watch_once(false);
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_TRUE(logs.lines()[1].starts_with("Memory use below the limit again: ")) << logs.lines()[1];
  use_at_mark(0);
  EXPECT_FALSE(admit_growth());
  EXPECT_EQ(logs.lines().size(), 3u) << "a second crossing is logged again";
}

TEST_F(LimitTest, TheWatcherLogsAReplicasCrossing) {
  LogCapture logs("kord::memory");
  const std::uint64_t refused = writes_refused();
  use_at_mark(10);
  watch_once(true);
  // The second look finds the crossing already flagged and adds no line.
  watch_once(true);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("a replica still applies every record"), std::string::npos);
  EXPECT_EQ(writes_refused(), refused) << "watching refuses nothing";
}

}  // namespace
}  // namespace kord::memory
