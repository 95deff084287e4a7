/*
 * Keeps the write log's counters as relaxed atomics: each figure is exact by itself, but no order
 * between them is promised. Times are summed as whole nanoseconds and turned into seconds only
 * when a snapshot is taken.
 */
#include "writelog/stats.h"

#include <algorithm>

namespace kord::writelog {
namespace {

// Only the flusher writes the sync figures, so a plain load and store is enough.
void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

void WriteLogStats::count_appends(std::uint64_t records) {
  // Needs a true atomic add, unlike the sync figures, because several threads may count at once.
  if (records != 0) appends_.fetch_add(records, std::memory_order_relaxed);
}

void WriteLogStats::count_sync(std::chrono::nanoseconds took) {
  const auto nanoseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0));
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  // Finds the first bound not below the time, so a time equal to a bound belongs to that bound's
  // bucket: 2 ms gives index 5, and anything over 1 s gives 14, the extra last bucket.
  const auto bucket =
      std::lower_bound(SYNC_SECONDS_BOUNDS.begin(), SYNC_SECONDS_BOUNDS.end(), seconds) -
      SYNC_SECONDS_BOUNDS.begin();
  add(buckets_[static_cast<std::size_t>(bucket)], 1);
  add(sync_nanoseconds_, nanoseconds);
  add(syncs_, 1);
}

WriteLogSnapshot WriteLogStats::snapshot() const {
  WriteLogSnapshot out;
  out.appends = appends_.load(std::memory_order_relaxed);
  out.syncs = syncs_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < SYNC_BUCKETS; ++i) {
    out.sync_buckets[i] = buckets_[i].load(std::memory_order_relaxed);
  }
  out.sync_seconds = static_cast<double>(sync_nanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  return out;
}

}  // namespace kord::writelog
