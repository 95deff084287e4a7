#include "workpool/iter_pool.h"

#include <oneapi/tbb/global_control.h>

#include <memory>
#include <mutex>

namespace workpool {

namespace {
std::once_flag configured;
// A global_control limit lasts only while its object lives, and the smallest live limit wins:
// the first one is kept until the process exits, so its limit holds for the whole run.
std::unique_ptr<tbb::global_control> first_limit;
}  // namespace

bool configure_iter_pool(std::size_t threads) {
  if (threads == 0) return false;
  bool did = false;
  std::call_once(configured, [&] {
    first_limit = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, threads);
    did = true;
  });
  return did;
}

std::size_t iter_pool_threads() {
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

}  // namespace workpool
