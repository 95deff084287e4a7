/*
 * Keeps a pair of byte counters for each counting thread and adds the pairs up on request.
 */
#include "dbnet/traffic.h"

#include <atomic>

#include "counting/per_thread.h"

namespace kord::dbnet {
namespace {

// The 64-byte alignment keeps two threads' counters off one cache line, where their stores would
// slow each other.
struct alignas(64) Block {
  std::atomic<std::uint64_t> bytes_read{0};
  std::atomic<std::uint64_t> bytes_written{0};
};

using Blocks = counting::PerThread<Block>;

}  // namespace

void count_bytes_read(std::uint64_t n) { counting::bump(Blocks::own().bytes_read, n); }
void count_bytes_written(std::uint64_t n) { counting::bump(Blocks::own().bytes_written, n); }

TrafficTotals traffic_totals() {
  TrafficTotals totals;
  // Relaxed loads give no common instant for the two totals.
  Blocks::visit([&](const Block& block) {
    totals.bytes_read += block.bytes_read.load(std::memory_order_relaxed);
    totals.bytes_written += block.bytes_written.load(std::memory_order_relaxed);
  });
  return totals;
}

}  // namespace kord::dbnet
