#pragma once
// WriteLogStats: what the write log counts for the metrics endpoint: records appended, syncs,
// and how long each sync took (a histogram in seconds).
//
// Appends are counted per stripe under the stripe's own lock (which the append holds anyway)
// and handed over here once per round, when the flusher (or a roll) takes the stripes' bytes;
// syncs are timed by the flusher around each sync of the records. Nothing is added to a
// writer's path beyond one increment under a lock it already holds.
//
// Thread-safety: count_appends from any thread (once per round, not per record); count_sync
// from the flusher thread only (a relaxed load and store); snapshot from any thread at any
// time (each figure is as it was at some recent moment; the figures of one snapshot may be a
// sync apart).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace kord::writelog {

// Upper bounds of the sync-time buckets in seconds, from a fast disk's cache flush to a stall
// of a second; an implied last bucket holds the slower ones.
inline constexpr std::array<double, 14> SYNC_SECONDS_BOUNDS = {
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0};
inline constexpr std::size_t SYNC_BUCKETS = SYNC_SECONDS_BOUNDS.size() + 1;

struct WriteLogSnapshot {
  std::uint64_t appends = 0;  // records appended
  std::uint64_t syncs = 0;    // syncs of the records, failed ones included
  // Syncs per bucket, not cumulative: bucket i holds the syncs that took at most
  // SYNC_SECONDS_BOUNDS[i] and more than the bound before it; the last one, the rest.
  std::array<std::uint64_t, SYNC_BUCKETS> sync_buckets{};
  double sync_seconds = 0;  // the syncs' time added up
};

class WriteLogStats {
 public:
  void count_appends(std::uint64_t records);
  void count_sync(std::chrono::nanoseconds took);
  WriteLogSnapshot snapshot() const;

 private:
  std::atomic<std::uint64_t> appends_{0};
  std::atomic<std::uint64_t> syncs_{0};
  std::array<std::atomic<std::uint64_t>, SYNC_BUCKETS> buckets_{};
  std::atomic<std::uint64_t> sync_nanoseconds_{0};
};

}  // namespace kord::writelog
