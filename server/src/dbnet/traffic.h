#pragma once
// Traffic: the bytes the connections read and wrote, counted per thread and summed when asked.
//
// Each thread that serves connections counts into a block of its own (found through a
// thread-local pointer, registered on the thread's first count), with a relaxed load and
// store and no read-modify-write: nothing is shared between threads on the way of a request.
// traffic_totals sums the blocks; a block is never freed (there are as many as threads that
// ever served a connection), so a sum taken while threads count is slightly behind, never
// wrong.
//
// Thread-safety: count_* from any thread (each into its own block); traffic_totals from any
// thread.

#include <cstdint>

namespace kord::dbnet {

struct TrafficTotals {
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
};

void count_bytes_read(std::uint64_t n);
void count_bytes_written(std::uint64_t n);
TrafficTotals traffic_totals();

}  // namespace kord::dbnet
