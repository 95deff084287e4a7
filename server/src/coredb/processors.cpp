#include "coredb/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kord::coredb {

unsigned available_processors() noexcept {
  // A fixed cpu_set_t holds 1024 CPUs and sched_getaffinity fails with EINVAL on a kernel
  // configured for more, so the set grows until the kernel's mask fits.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<unsigned>(std::max(count, 1));
    if (errno != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kord::coredb
