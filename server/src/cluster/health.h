#pragma once
// The answers of the proxy's health checks in cluster mode, from the node and its election.
// Each reads state only (thread-safe, never blocks), so the metrics listener can ask at every
// request.

#include "cluster/election.h"
#include "cluster/node.h"

namespace kord::cluster {

// The primary, accepting writes, with a lease it can still trust.
inline bool primary_check(const Node& node, const Election& election) {
  return node.is_primary() && election.lease_trusted();
}
// A replica that follows the current primary and has its full copy (never while this node
// believes itself primary).
inline bool replica_check(const Node& node, const Election& election) {
  return node.replica_ready() && !election.lease_trusted();
}
inline bool health_check(const Node& node) { return node.serving_reads(); }

}  // namespace kord::cluster
