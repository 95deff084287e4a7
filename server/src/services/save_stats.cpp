/*
 * Holds the process's single SaveStats, built on the first call.
 */
#include "services/save_stats.h"

namespace kord::services {

SaveStats& save_stats() {
  static SaveStats stats;
  return stats;
}

}  // namespace kord::services
