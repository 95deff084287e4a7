#include "workpool/iter_pool.h"

#include <oneapi/tbb/global_control.h>

#include <mutex>

namespace workpool {

namespace {
std::once_flag configured;
}  // namespace

bool configure_iter_pool(std::size_t threads) {
  if (threads == 0) return false;
  bool did = false;
  std::call_once(configured, [&] {
    // A global_control limit lasts only while its object lives, and the smallest live limit
    // wins: the object is leaked on purpose so the first limit holds for the whole process.
    new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
    did = true;
  });
  return did;
}

std::size_t iter_pool_threads() {
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

}  // namespace workpool
