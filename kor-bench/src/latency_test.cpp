/*
 * Checks the histogram from its bucket arithmetic upwards, through percentiles, the empty case and
 * merging, and then the collector that files the workers' histograms by phase. A percentile reads
 * as the top of its bucket, so it may lie above the exact answer but not below it. The checks
 * therefore pair a lower bound with an allowance of 1/512 above.
 */
#include "latency.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace korbench {
namespace {

TEST(LatencyHistogram, BucketsAreExactBelow1024AndWithinOnePart512Above) {
  for (std::uint64_t v : {0ull, 1ull, 1023ull}) {
    EXPECT_EQ(LatencyHistogram::highest_in_bucket(LatencyHistogram::index_of(v)), v);
  }
  // Around each power of two and far up: the bucket holds v, and its top is close to v.
  std::uint64_t previous_index = 0;
  // For bit 10 the times are 1023, 1024, 1025 and 1543, and the last may be overstated by at most
  // 1543 / 512 = 3 ns. The times rise within a round and from one round to the next (2047 follows
  // 1543), so their indexes must not fall.
  for (unsigned bit = 10; bit < LatencyHistogram::HIGHEST_BIT; ++bit) {
    for (std::uint64_t v : {(1ull << bit) - 1, 1ull << bit, (1ull << bit) + 1,
                            (1ull << bit) + (1ull << (bit - 1)) + 7}) {
      std::size_t index = LatencyHistogram::index_of(v);
      std::uint64_t top = LatencyHistogram::highest_in_bucket(index);
      EXPECT_GE(top, v) << v;
      EXPECT_LE(top - v, v / 512) << v;
      // The bucket below must end before v, which together with the check on top places v in
      // exactly one bucket. Index 0 has no bucket below, and index - 1 would wrap around.
      if (index > 0) {
        EXPECT_LT(LatencyHistogram::highest_in_bucket(index - 1), v) << v;
      }
      EXPECT_GE(index, previous_index) << v;
      previous_index = index;
    }
  }
}

TEST(LatencyHistogram, TimesBeyondTheRangeShareTheTopBucketButKeepTheirMax) {
  LatencyHistogram h;
  const std::uint64_t huge = std::uint64_t{1} << 40;
  h.record(huge);
  h.record(~std::uint64_t{0});
  EXPECT_EQ(LatencyHistogram::index_of(huge), LatencyHistogram::index_of(~std::uint64_t{0}));
  EXPECT_EQ(h.count(), 2u);
  EXPECT_EQ(h.max(), ~std::uint64_t{0});
  // Both times sit in the top bucket, which has no useful upper edge, so the reading comes from
  // the separately kept maximum.
  EXPECT_EQ(h.value_at_percentile(100.0), h.max());
}

TEST(LatencyHistogram, PercentilesOfAKnownSpread) {
  // 1..10000 microseconds, one each: p50 is 5000 us, p99.9 is 9990 us, to the bucket width.
  LatencyHistogram h;
  for (std::uint64_t us = 1; us <= 10000; ++us) h.record(us * 1000);
  struct Case {
    double percentile;
    std::uint64_t want_ns;
  };
  for (Case c : {Case{50.0, 5000000}, Case{90.0, 9000000}, Case{99.0, 9900000}, Case{99.9, 9990000},
                 Case{100.0, 10000000}}) {
    std::uint64_t got = h.value_at_percentile(c.percentile);
    EXPECT_GE(got, c.want_ns) << c.percentile;
    // At p50 the allowance is 5000000 / 512 = 9765 ns. The subtraction is unsigned: a reading
    // below want_ns would wrap to a huge number and fail here too.
    EXPECT_LE(got - c.want_ns, c.want_ns / 512) << c.percentile;
  }
  EXPECT_EQ(h.max(), 10000000u);
  // Zero percent still reads the smallest recorded time, not 0.
  EXPECT_EQ(h.value_at_percentile(0.0), 1000u);  // below 1024 ns every time is exact
}

TEST(LatencyHistogram, EmptyReadsZero) {
  LatencyHistogram h;
  EXPECT_EQ(h.value_at_percentile(50.0), 0u);
  LatencySummary s = summarize(h);
  EXPECT_EQ(s.p50, 0.0);
  EXPECT_EQ(s.max, 0.0);
}

TEST(LatencyHistogram, MergingEqualsRecordingInOne) {
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<std::uint64_t> dist(1, 50000000);
  LatencyHistogram all;
  LatencyHistogram a;
  LatencyHistogram b;
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t v = dist(gen);
    all.record(v);
    (i % 3 == 0 ? a : b).record(v);
  }
  // Every third time went to a, so 6667 times absorb 13333 others. The merge has to add the counts
  // bucket by bucket and keep the larger maximum for the readings below to match exactly.
  a.merge(b);
  EXPECT_EQ(a.count(), all.count());
  EXPECT_EQ(a.max(), all.max());
  for (double p : {1.0, 50.0, 90.0, 99.0, 99.9, 99.99}) {
    EXPECT_EQ(a.value_at_percentile(p), all.value_at_percentile(p)) << p;
  }
}

TEST(LatencyCollector, EachPhaseKeepsOnlyTheHistogramsHandedOverDuringIt) {
  LatencyCollector collector;
  LatencyHistogram one;
  one.record(1000);
  LatencyHistogram two;
  two.record(2000);
  two.record(3000);

  collector.hand_over(one);  // before any phase: dropped
  collector.start(LatencyCollector::Phase::Set);
  collector.hand_over(one);
  collector.start(LatencyCollector::Phase::Get);
  collector.hand_over(two);
  collector.start(LatencyCollector::Phase::None);
  collector.hand_over(two);  // the untimed phase: dropped

  LatencyHistogram set = collector.result(LatencyCollector::Phase::Set);
  LatencyHistogram get = collector.result(LatencyCollector::Phase::Get);
  EXPECT_EQ(set.count(), 1u);
  EXPECT_EQ(set.max(), 1000u);
  // A count of 4 would mean that the hand-over after Phase::None still reached the Get histogram.
  EXPECT_EQ(get.count(), 2u);
  EXPECT_EQ(get.max(), 3000u);
}

}  // namespace
}  // namespace korbench
