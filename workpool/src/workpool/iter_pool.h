#pragma once
// The process-wide parallel-iterator pool (oneTBB's scheduler), used to queue a collection of
// jobs from several threads at once.
//
// It is configured at most once per process: the first call of `configure_iter_pool` limits it
// to `threads` threads for the rest of the process; every later call is silently ignored, so a
// second pool (or a clone) never changes the size chosen by the first. Thread-safe.

#include <cstddef>

namespace workpool {

// Limits the parallel-iterator pool to `threads` threads if nothing configured it before.
// Returns true if this call did the configuration. A `threads` of 0 is ignored (returns false
// and leaves the pool unconfigured).
bool configure_iter_pool(std::size_t threads);

// The number of threads the parallel-iterator pool may use right now.
std::size_t iter_pool_threads();

}  // namespace workpool
