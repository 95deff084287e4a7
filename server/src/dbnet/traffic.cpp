#include "dbnet/traffic.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace kord::dbnet {
namespace {

struct alignas(64) Block {
  std::atomic<std::uint64_t> bytes_read{0};
  std::atomic<std::uint64_t> bytes_written{0};
};

struct Blocks {
  std::mutex mutex;
  std::vector<std::unique_ptr<Block>> all;
};

Blocks& blocks() {
  static Blocks* instance = new Blocks;  // never destroyed: threads may count until the end
  return *instance;
}

Block& own_block() {
  thread_local Block* block = nullptr;
  if (block == nullptr) {
    auto& registry = blocks();
    std::lock_guard guard(registry.mutex);
    registry.all.push_back(std::make_unique<Block>());
    block = registry.all.back().get();
  }
  return *block;
}

// Only the owning thread writes a block, so a plain load and store is enough.
void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

void count_bytes_read(std::uint64_t n) { add(own_block().bytes_read, n); }
void count_bytes_written(std::uint64_t n) { add(own_block().bytes_written, n); }

TrafficTotals traffic_totals() {
  auto& registry = blocks();
  std::lock_guard guard(registry.mutex);
  TrafficTotals totals;
  for (const auto& block : registry.all) {
    totals.bytes_read += block->bytes_read.load(std::memory_order_relaxed);
    totals.bytes_written += block->bytes_written.load(std::memory_order_relaxed);
  }
  return totals;
}

}  // namespace kord::dbnet
