/*
 * Holds one process-wide set of counters, built on the first call and shared by all callers.
 */
#include "cluster/stats.h"

namespace kord::cluster {

ClusterStats& stats() {
  static ClusterStats instance;
  return instance;
}

}  // namespace kord::cluster
