#pragma once
// SaveStats: what the persistence services report about their saves, for the metrics.
//
// Written by the background save and the snapshot service once per save (never per query),
// read by the metrics at scrape time. Relaxed atomics: each value is exact on its own.
//
// Thread-safety: any thread.

#include <atomic>
#include <cstdint>

namespace kord::services {

struct SaveStats {
  std::atomic<double> last_success_unix_seconds{0};  // 0 before the first good save
  std::atomic<double> last_duration_seconds{0};      // of the last save, good or failed
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> snapshots{0};
  std::atomic<std::uint64_t> snapshot_failures{0};
};

SaveStats& save_stats();

}  // namespace kord::services
