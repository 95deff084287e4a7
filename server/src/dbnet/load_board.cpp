#include "dbnet/load_board.h"

#include <time.h>

#include <algorithm>

namespace kord::dbnet {
namespace {

struct WaitClock {
  std::int64_t waited = 0;   // in finished waits
  std::int64_t since = -1;   // start of the wait in progress, -1 outside one
};
thread_local WaitClock wait_clock;

}  // namespace

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void note_wait_begin(std::int64_t now_ns) { wait_clock.since = now_ns; }

void note_wait_end(std::int64_t now_ns) {
  if (wait_clock.since >= 0) wait_clock.waited += now_ns - wait_clock.since;
  wait_clock.since = -1;
}

std::int64_t busy_clock_ns(std::int64_t now_ns) {
  // Called from a handler that the wait in progress has just run: that wait lasted until now.
  auto waited = wait_clock.waited;
  if (wait_clock.since >= 0) waited += now_ns - wait_clock.since;
  return now_ns - waited;
}

LoadBoard::LoadBoard(std::size_t workers, Policy policy)
    : count_(std::max<std::size_t>(workers, 1)),
      policy_(policy),
      slots_(std::make_unique<Slot[]>(count_)) {}

std::uint32_t LoadBoard::load(std::size_t worker, std::int64_t now_ns) const {
  const auto& slot = slots_[worker];
  return idle(slot, now_ns) ? 0 : slot.load.load(std::memory_order_relaxed);
}

std::uint32_t LoadBoard::newcomers(std::size_t worker, std::int64_t now_ns) const {
  return newcomers(slots_[worker], now_ns);
}

std::uint32_t LoadBoard::newcomers(const Slot& slot, std::int64_t now_ns) const {
  // A newcomer that never sent a request leaves no window to measure it: after two windows
  // without placements the worker's load speaks for them.
  if (now_ns - slot.placed_stamp.load(std::memory_order_relaxed) > 2 * policy_.window_ns) return 0;
  const auto placed = slot.placed.load(std::memory_order_relaxed);
  const auto measured = slot.measured.load(std::memory_order_relaxed);
  return placed > measured
             ? static_cast<std::uint32_t>(std::min<std::uint64_t>(placed - measured, UINT32_MAX))
             : 0;
}

std::uint64_t LoadBoard::estimate(std::size_t worker, std::int64_t now_ns) const {
  return std::uint64_t{load(worker, now_ns)} +
         std::uint64_t{newcomers(worker, now_ns)} * policy_.newcomer;
}

std::size_t LoadBoard::place(std::int64_t now_ns) {
  std::size_t chosen = 0;
  std::uint64_t lowest = UINT64_MAX;
  for (std::size_t i = 0; i < count_; ++i) {
    const auto l = estimate(i, now_ns);
    if (l + policy_.newcomer < policy_.room) {
      chosen = i;
      break;
    }
    if (l < lowest) {
      lowest = l;
      chosen = i;
    }
  }
  auto& slot = slots_[chosen];
  slot.connections.fetch_add(1, std::memory_order_relaxed);
  total_.fetch_add(1, std::memory_order_relaxed);
  slot.placed.fetch_add(1, std::memory_order_relaxed);
  slot.placed_stamp.store(now_ns, std::memory_order_relaxed);
  return chosen;
}

void LoadBoard::left(std::size_t worker) {
  slots_[worker].connections.fetch_sub(1, std::memory_order_relaxed);
  total_.fetch_sub(1, std::memory_order_relaxed);
}

void LoadBoard::close_window(Slot& slot, std::int64_t now_ns, std::int64_t busy_ns) {
  const auto wall = now_ns - slot.window_wall;
  const bool long_idle = wall > 2 * policy_.window_ns;
  // A window stretched by idle time measures the idle time: when connections were moved here
  // meanwhile (the load was set lately), the shares they brought say more about the coming
  // window.
  if (!long_idle || stale(slot, now_ns)) {
    auto used = std::max<std::int64_t>(busy_ns - slot.window_busy, 0);
    auto permille = static_cast<std::uint32_t>(std::min<std::int64_t>(used * 1000 / wall, 1000));
    slot.load.store(permille, std::memory_order_relaxed);
  }
  slot.stamp.store(now_ns, std::memory_order_relaxed);
  // The connections placed before this window opened have been measured in it.
  slot.measured.store(slot.placed_at_open, std::memory_order_relaxed);
  slot.placed_at_open = slot.placed.load(std::memory_order_relaxed);
  slot.window_wall = now_ns;
  slot.window_busy = busy_ns;
}

void LoadBoard::note_workers_load(Slot& slot, std::int64_t now_ns) {
  // Once a window (every couple of milliseconds), not at each boundary: each slot is written
  // by its own worker, and reading them all costs a cache miss apiece.
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count_; ++i) sum += load(i, now_ns);
  slot.workers_load = sum;
}

bool LoadBoard::cpu_to_spare(const Slot& slot) const {
  return slot.workers_load != UINT64_MAX && slot.workers_load + policy_.spare <= count_ * 1000;
}

std::optional<std::size_t> LoadBoard::shed(std::size_t worker, std::int64_t now_ns,
                                           std::size_t first, std::uint32_t limit,
                                           std::size_t last, std::uint32_t claim) {
  auto& slot = slots_[worker];
  const auto connections = slot.connections.load(std::memory_order_relaxed);
  const bool gathering = last <= worker;
  // A lone busy connection keeps its worker: moving it would only carry the same load
  // elsewhere. A lone light one may still join others.
  if ((connections < 2 && !gathering) || connections == 0) return std::nullopt;
  if (now_ns < slot.no_target_until) return std::nullopt;
  const auto own = slot.load.load(std::memory_order_relaxed);
  const auto share = std::max<std::uint32_t>(own / connections, 1);
  for (std::size_t i = first; i < std::min(last, count_); ++i) {
    if (i == worker) continue;
    auto& target = slots_[i];
    const bool idle_target = idle(target, now_ns);
    const auto l = estimate(i, now_ns);
    // Gathering onto an idle worker would only swap one idle worker for another.
    if (gathering && l == 0) continue;
    // With a claim the target only has to be below the mark: a connection that fills it up
    // to the mark for this window may be bigger than the room left.
    if (l + (claim > 0 ? 0 : share) >= limit) continue;
    const auto added = std::max(share, claim);
    if (idle_target) {
      target.load.store(added, std::memory_order_relaxed);
      target.stamp.store(now_ns, std::memory_order_relaxed);
    } else {
      target.load.fetch_add(added, std::memory_order_relaxed);
    }
    slot.load.store(own - share, std::memory_order_relaxed);
    slot.connections.fetch_sub(1, std::memory_order_relaxed);
    target.connections.fetch_add(1, std::memory_order_relaxed);
    moves_.fetch_add(1, std::memory_order_relaxed);
    return i;
  }
  // Nobody has room: look again once the next window has been measured.
  slot.no_target_until = now_ns + policy_.window_ns;
  return std::nullopt;
}

}  // namespace kord::dbnet
