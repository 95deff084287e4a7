#pragma once
// Counts of this process's cluster mode, for the metrics: written by the election's thread,
// read when the metrics are scraped. Relaxed atomics: each is a value on its own. All 0 without
// cluster mode.

#include <atomic>
#include <cstdint>

namespace kord::cluster {

struct ClusterStats {
  std::atomic<bool> is_primary{false};             // holds the lease and accepts writes
  std::atomic<std::uint64_t> term{0};              // the term this node last saw in etcd
  std::atomic<std::uint64_t> failovers{0};         // promotions this node won
  std::atomic<std::uint64_t> etcd_errors{0};       // calls to etcd that failed
};

ClusterStats& stats();

}  // namespace kord::cluster
