/*
 * Holds the process's one set of counters, built on first use.
 */
#include "replication/stats.h"

namespace kord::replication {

ReplicationStats& stats() {
  static ReplicationStats s;
  return s;
}

}  // namespace kord::replication
