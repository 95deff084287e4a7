#pragma once
// PerThread<Block>: one block of counters for each thread that ever counted, summed when asked.
//
// A thread finds its own block through a thread-local pointer and registers it, under a mutex,
// on its first count; from then on it counts with a relaxed load and store (bump), with no
// read-modify-write and nothing shared with other threads on the way of a request. Blocks are
// never freed (there are as many as threads that ever counted), so a reader that visits them
// while threads count sees each counter exactly or slightly behind, never wrong. Each Block
// type has a registry of its own.
//
// Thread-safety: own() from any thread (each gets its own block); visit() from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kord::counting {

template <typename Block>
class PerThread {
 public:
  // The calling thread's block.
  static Block& own() {
    thread_local Block* block = nullptr;
    if (block == nullptr) block = &registry().add();
    return *block;
  }

  // Calls `visit(const Block&)` for every block.
  template <typename Visit>
  static void visit(Visit&& visit) {
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    for (const auto& block : r.all) visit(*block);
  }

 private:
  struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<Block>> all;

    Block& add() {
      std::lock_guard guard(mutex);
      all.push_back(std::make_unique<Block>());
      return *all.back();
    }
  };

  static Registry& registry() {
    static Registry* instance = new Registry;  // never destroyed: threads may count until the end
    return *instance;
  }
};

// Adds `n` to a counter that only the calling thread writes: a plain load and store suffice.
inline void bump(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace kord::counting
