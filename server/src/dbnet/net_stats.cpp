/*
 * Holds the one NetStats object that callers share, built on the first call.
 */
#include "dbnet/net_stats.h"

namespace kord::dbnet {

NetStats& net_stats() {
  static NetStats stats;
  return stats;
}

}  // namespace kord::dbnet
