#pragma once
// Counts of this process's replication, for the metrics: written by the senders and the
// follower, read when the metrics are scraped. Relaxed atomics: each is a value on its own.

#include <atomic>
#include <cstdint>

namespace kord::replication {

struct ReplicationStats {
  std::atomic<std::uint64_t> replicas{0};      // a primary's connected replicas
  std::atomic<std::uint64_t> applied{0};       // a replica's last applied record
  std::atomic<std::uint64_t> primary_last{0};  // a replica: what its primary last announced
  std::atomic<std::uint64_t> full_syncs{0};    // full copies sent (primary) or received (replica)
};

ReplicationStats& stats();

}  // namespace kord::replication
