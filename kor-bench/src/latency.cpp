/*
 * Counts request times in fixed buckets, so memory stays constant however many are recorded, and
 * reads percentiles back from the counts. Workers pass finished histograms to the collector, which
 * merges them under its mutex into whichever phase is current. A phase must therefore be started
 * before its workers end, and its result read after they have.
 */
#include "latency.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korbench {

namespace {

constexpr std::uint64_t HALF = LatencyHistogram::SUB_BUCKETS / 2;
constexpr std::uint64_t LARGEST = (std::uint64_t{1} << LatencyHistogram::HIGHEST_BIT) - 1;
const std::size_t BUCKETS = LatencyHistogram::index_of(LARGEST) + 1;

}  // namespace

LatencyHistogram::LatencyHistogram() : counts_(BUCKETS, 0) {}

std::size_t LatencyHistogram::index_of(std::uint64_t ns) {
  // Longer times share the last bucket; record() still keeps their exact value in max_.
  ns = std::min(ns, LARGEST);
  if (ns < SUB_BUCKETS) return static_cast<std::size_t>(ns);
  // Above the exact range, a power of two [2^m, 2^(m+1)) is split into HALF buckets of width
  // 2^shift each, where shift = m - 9 keeps the top ten bits.
  const unsigned msb = static_cast<unsigned>(std::bit_width(ns)) - 1;
  const unsigned shift = msb - (SUB_BUCKET_BITS - 1);
  // For 3000 ns, msb is 11 and shift 2, so the index is 1024 + 512 + (750 - 512) = 1774.
  return static_cast<std::size_t>(SUB_BUCKETS + (shift - 1) * HALF + ((ns >> shift) - HALF));
}

std::uint64_t LatencyHistogram::highest_in_bucket(std::size_t index) {
  if (index < SUB_BUCKETS) return index;
  const std::uint64_t k = index - SUB_BUCKETS;
  const std::uint64_t shift = k / HALF + 1;
  const std::uint64_t sub = k % HALF + HALF;
  // Inverts index_of: 1774 gives shift 2 and sub 750, hence 3003, the top of 3000..3003.
  return ((sub + 1) << shift) - 1;
}

void LatencyHistogram::record(std::uint64_t ns) {
  ++counts_[index_of(ns)];
  ++count_;
  max_ = std::max(max_, ns);
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  // Bucket indices line up because the constructor sizes counts_ identically for each histogram.
  for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::uint64_t LatencyHistogram::value_at_percentile(double percentile) const {
  if (count_ == 0) return 0;
  const double wanted =
      std::ceil(std::clamp(percentile, 0.0, 100.0) / 100.0 * static_cast<double>(count_));
  // A rank of at least 1 stops percentile 0 from matching an empty first bucket.
  const std::uint64_t target = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    // The top bucket has no upper edge of its own: the largest time stands for it.
    if (seen >= target)
      return i + 1 == counts_.size() ? max_ : std::min(highest_in_bucket(i), max_);
  }
  return max_;
}

LatencySummary summarize(const LatencyHistogram& histogram) {
  auto us = [](std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; };
  return {us(histogram.value_at_percentile(50.0)), us(histogram.value_at_percentile(90.0)),
          us(histogram.value_at_percentile(99.0)), us(histogram.value_at_percentile(99.9)),
          us(histogram.max())};
}

void LatencyCollector::start(Phase phase) {
  std::lock_guard lock(mu_);
  current_ = phase;
}

void LatencyCollector::hand_over(const LatencyHistogram& histogram) {
  std::lock_guard lock(mu_);
  // Histograms handed over during Phase::None, as in the DEL run, are dropped.
  if (current_ == Phase::Set) set_.merge(histogram);
  if (current_ == Phase::Get) get_.merge(histogram);
}

LatencyHistogram LatencyCollector::result(Phase phase) const {
  std::lock_guard lock(mu_);
  if (phase == Phase::Set) return set_;
  if (phase == Phase::Get) return get_;
  return {};
}

}  // namespace korbench
