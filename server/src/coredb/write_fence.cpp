/*
 * Stops writes and waits for those already running. A writer marks its thread's block in enter()
 * and then reads the role; a closer sets the role first and then polls the marks of the threads.
 * Each successful enter() needs a leave() on the same thread.
 */
#include "coredb/write_fence.h"

#include <atomic>
#include <thread>

#include "counting/per_thread.h"

namespace kord::coredb::write_fence {
namespace {

struct alignas(64) UnderWay {
  // A flag, not a count: one leave() clears it, so enter() calls must not nest.
  std::atomic<std::uint64_t> marked{0};
};
using Blocks = counting::PerThread<UnderWay>;

// This thread's mark, so that leave() costs one thread-local test when nothing was marked.
thread_local bool marked_here = false;

bool any_under_way() {
  bool any = false;
  Blocks::visit([&](const UnderWay& block) {
    if (block.marked.load(std::memory_order_seq_cst) != 0) any = true;
  });
  return any;
}

}  // namespace

bool enter(const CoreDB& db) {
  UnderWay& own = Blocks::own();
  // Mark before reading the role: in the other order, a closer could change the role and scan
  // between the two steps, missing this write.
  own.marked.store(1, std::memory_order_seq_cst);
  if (db.role_now() != WriteRole::Primary) {
    own.marked.store(0, std::memory_order_release);
    return false;
  }
  marked_here = true;
  return true;
}

void leave() {
  if (!marked_here) return;
  marked_here = false;
  Blocks::own().marked.store(0, std::memory_order_release);
}

namespace {

// Waits until no write is marked under way; false when `bound` passed first.
bool wait_until_none_under_way(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (any_under_way()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

}  // namespace

bool close_writes(const CoreDB& db, WriteRole role, std::chrono::milliseconds bound) {
  db.set_write_role(role);
  const bool ended = wait_until_none_under_way(bound);
  // Noted after the wait, even when it timed out.
  db.note_writes_closed(std::chrono::steady_clock::now().time_since_epoch().count());
  return ended;
}

bool pause_writes(const CoreDB& db, std::chrono::milliseconds bound) {
  db.set_write_role(WriteRole::Paused);
  // On a timeout the role stays Paused.
  return wait_until_none_under_way(bound);
}

void open_writes(const CoreDB& db) { db.set_write_role(WriteRole::Primary); }

}  // namespace kord::coredb::write_fence
