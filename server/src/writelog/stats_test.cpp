// The write log's figures for the metrics: records appended (also those a roll takes), syncs,
// and where each sync time lands in the histogram.

#include "writelog/stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <string>

#include "diskstore/testing_fs.h"
#include "writelog/writelog.h"

namespace kord::writelog {
namespace {

using namespace std::chrono_literals;

// Tries times on and just beside the bounds, each with fresh stats so that exactly one bucket may
// be filled, then checks the sums over several calls.
TEST(WriteLogStats, SyncTimesLandInTheirBuckets) {
  struct Case {
    std::chrono::nanoseconds took;
    std::size_t bucket;
  };
  // Bounds are inclusive: 1 ms is the bound at index 4, and one nanosecond more moves it to 5. The
  // last bound, 1 s, has index 13, so longer times land in 14.
  const Case cases[] = {
      {0ns, 0},    {50us, 0}, {51us, 1},      {100us, 1}, {1ms, 4},  {1ms + 1ns, 5},
      {999ms, 13}, {1s, 13},  {1s + 1ns, 14}, {1h, 14},   {-5ns, 0},  // a clock that steps back is
                                                                      // taken as no time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.took.count());
    WriteLogStats stats;
    stats.count_sync(c.took);
    const auto seen = stats.snapshot();
    EXPECT_EQ(seen.syncs, 1u);
    std::array<std::uint64_t, SYNC_BUCKETS> expected{};
    expected[c.bucket] = 1;
    EXPECT_EQ(seen.sync_buckets, expected);
  }
  WriteLogStats stats;
  stats.count_sync(2ms);
  stats.count_sync(3ms);
  stats.count_appends(4);
  stats.count_appends(0);
  const auto seen = stats.snapshot();
  // 2 ms and 3 ms add up to 5,000,000 ns.
  EXPECT_DOUBLE_EQ(seen.sync_seconds, 0.005);
  EXPECT_EQ(seen.appends, 4u);
}

class WriteLogStatsTest : public diskstore::testing::ScratchDirTest {
 protected:
  // Makes a write in full: draws a stamp, changes the table under it, then logs the record with
  // the same sequence number. The returned position is what synced waits for.
  std::uint64_t put(WriteLog& log, const std::string& key) {
    auto stamp = log.stamp();
    table.insert(coredb::Data(key), coredb::Data("v"), &stamp);
    return log.put(stamp.seq(), key, "v");
  }
  // Turns the log's callback into a blocking wait. False means either that the log reported
  // failure or that ten seconds went by; the result is read only once it is ready, so get cannot
  // block.
  static bool synced(WriteLog& log, std::uint64_t position) {
    std::promise<bool> done;
    auto result = done.get_future();
    log.when_settled(position, [&done](bool ok) { done.set_value(ok); });
    return result.wait_for(10s) == std::future_status::ready && result.get();
  }
  coredb::Coremap table;
};

TEST_F(WriteLogStatsTest, CountsEveryRecordAndEverySync) {
  auto opened = WriteLog::open(SyncPolicy::Always, {});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto& log = **opened;
  EXPECT_EQ(log.stats().appends, 0u);
  put(log, "a");
  // Waiting on the later position is enough to cover "a" too, which was appended before it.
  ASSERT_TRUE(synced(log, put(log, "b")));
  // A roll takes the records appended just before it itself.
  put(log, "c");
  ASSERT_TRUE(log.roll().has_value());
  log.del(log.stamp().seq(), "a");
  ASSERT_TRUE(synced(log, log.clear(log.stamp().seq())));
  const auto seen = log.stats();
  // Three puts, one del and one clear; the record taken by the roll must be counted once, neither
  // lost nor doubled.
  EXPECT_EQ(seen.appends, 5u);
  // Only a lower bound, as the number of syncs depends on how the appends fall into rounds.
  EXPECT_GE(seen.syncs, 2u);
  // Each sync adds one to a single bucket, so the buckets together must match the count.
  EXPECT_EQ(std::accumulate(seen.sync_buckets.begin(), seen.sync_buckets.end(), std::uint64_t{0}),
            seen.syncs);
  EXPECT_GT(seen.sync_seconds, 0.0);
}

}  // namespace
}  // namespace kord::writelog
