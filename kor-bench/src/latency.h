#pragma once
// Query latencies: a fixed-size histogram of nanosecond times and the per-phase collection of
// the workers' histograms.
//
// LatencyHistogram keeps 1024 linear sub-buckets per power of two (the first 1024 nanoseconds
// exactly), so any recorded time is known to within 1/512 of itself, and it covers times up to
// 2^36 ns (about 69 s); a longer time counts in the top bucket, and the exact largest time is
// kept apart. Its memory is fixed (about 112 KiB) whatever the number of queries. Not
// thread-safe: every worker records into its own histogram and hands it over when it ends.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korbench {

class LatencyHistogram {
 public:
  static constexpr unsigned SUB_BUCKET_BITS = 10;
  static constexpr std::uint64_t SUB_BUCKETS = std::uint64_t{1} << SUB_BUCKET_BITS;
  static constexpr unsigned HIGHEST_BIT = 36;  // times from 2^36 ns on share the top bucket

  LatencyHistogram();

  void record(std::uint64_t ns);
  void merge(const LatencyHistogram& other);

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  // The smallest time t such that at least `percentile` percent of the recorded times are <= t,
  // given as the highest time of its bucket and never above max() (the top bucket reads as
  // max()); 0 when nothing was recorded.
  std::uint64_t value_at_percentile(double percentile) const;

  // Bucket arithmetic, exposed for the tests.
  static std::size_t index_of(std::uint64_t ns);
  static std::uint64_t highest_in_bucket(std::size_t index);

 private:
  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

// The figures printed for one phase, in microseconds.
struct LatencySummary {
  double p50 = 0;
  double p90 = 0;
  double p99 = 0;
  double p999 = 0;
  double max = 0;
};

LatencySummary summarize(const LatencyHistogram& histogram);

// Collects the histograms of the workers of the phase that is running. The three pools of a run
// share one collector (a cloned pool copies its functions); the main thread names the phase
// whose workers are ending before it ends them, so each worker's histogram lands in its own
// phase. Thread-safe.
class LatencyCollector {
 public:
  enum class Phase { None, Set, Get };

  // Where histograms handed over from now on go; Phase::None drops them.
  void start(Phase phase);
  void hand_over(const LatencyHistogram& histogram);

  LatencyHistogram result(Phase phase) const;

 private:
  mutable std::mutex mu_;
  Phase current_ = Phase::None;  // guarded by mu_
  LatencyHistogram set_;         // guarded by mu_
  LatencyHistogram get_;         // guarded by mu_
};

}  // namespace korbench
