/*
 * Brings an interval into the range 1 to MAX_DURATION_SECS; both limits pass through silently,
 * while a value outside is replaced and logged as a warning naming the setting.
 */
#include "config/values.h"

#include "config/config.h"
#include "logging/log.h"

namespace kord::config {

std::uint64_t clamp_duration(std::uint64_t secs, std::string_view what) {
  auto& log = logging::get("kord::config");
  if (secs == 0) {
    log.warn("A {} duration of 0 seconds is not possible; using 1 second", what);
    return 1;
  }
  if (secs > MAX_DURATION_SECS) {
    log.warn("A {} duration of {} seconds is too long; using {} seconds (10 years)", what, secs,
             MAX_DURATION_SECS);
    return MAX_DURATION_SECS;
  }
  return secs;
}

}  // namespace kord::config
