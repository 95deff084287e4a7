/*
 * Compares the soft descriptor limit with what the connection limit needs, raises it as far as the
 * hard limit allows and logs any shortfall.
 */
#include "main/fd_limit.h"

#include <sys/resource.h>

#include <limits>

#include "logging/log.h"

namespace kord::main {

void raise_open_file_limit(std::uint64_t maxcon, bool chosen) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Saturates, since a wrapped sum would look like a tiny need.
  const std::uint64_t wanted = maxcon > std::numeric_limits<std::uint64_t>::max() - FD_RESERVE
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : maxcon + FD_RESERVE;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    // With a hard limit of 4096 and maxcon 50000, wanted is 50064 and the soft limit becomes 4096.
    raised.rlim_cur = (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted)
                          ? static_cast<rlim_t>(wanted)
                          : limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Also true when setrlimit failed, as limit then keeps its old values.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    logging::get("kord").log(
        chosen ? spdlog::level::warn : spdlog::level::info,
        "The open file limit is {} but {} connections need about {}: connections beyond the "
        "limit will wait until others close",
        static_cast<std::uint64_t>(limit.rlim_cur), maxcon, wanted);
  }
}

}  // namespace kord::main
