#include "memory/limit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "counting/per_thread.h"
#include "logging/log.h"
#include "memory/cgroup.h"

// jemalloc's control interface, weak so that a process without it links too.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace kord::memory {
namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::memory");
  return logger;
}

struct alignas(64) Block {
  std::atomic<std::uint64_t> refused{0};
};
using Blocks = counting::PerThread<Block>;

// Set while the use is at the mark and that was logged.
std::atomic<bool> reached{false};

std::uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &pages, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Freed pages that the allocator keeps for reuse are still resident; at the limit they are
// given back at once (every arena: MALLCTL_ARENAS_ALL is 4096).
void purge_allocator() {
  if (mallctl != nullptr) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

void log_reached(bool replica) {
  if (replica) {
    log().warn(
        "Memory limit reached: {} bytes used of {} (writes stop at {}); a replica still applies "
        "every record of its primary",
        used(), limit(), write_mark());
  } else {
    log().warn(
        "Memory limit reached: {} bytes used of {} (writes stop at {}); writes that grow the "
        "table are refused with err-memory-limit until keys are deleted",
        used(), limit(), write_mark());
  }
}

}  // namespace

std::uint64_t choose_limit(std::optional<std::uint64_t> setting,
                           std::optional<std::uint64_t> cgroup) {
  if (setting) {
    if (*setting == 0) {
      log().info("No memory limit (maxmemory is 0)");
    } else {
      log().info("Memory limit: {} bytes", *setting);
    }
    return *setting;
  }
  if (!cgroup) return 0;
  const std::uint64_t chosen = *cgroup / 10 * 9;
  log().info("Memory limit: {} bytes, 90 % of the cgroup's limit of {} bytes (maxmemory not set)",
             chosen, *cgroup);
  return chosen;
}

void configure(std::optional<std::uint64_t> setting) {
  set_baseline(resident_bytes());
  const std::uint64_t chosen = choose_limit(setting, setting ? std::nullopt : own_cgroup_limit());
  set_limit(chosen);
  reached.store(false, std::memory_order_relaxed);
  if (chosen != 0 && used() >= write_mark()) {
    log().warn(
        "The memory limit of {} bytes leaves no room: {} bytes are used before any data "
        "is loaded",
        chosen, used());
  }
}

bool slow_admit_growth() noexcept {
  if (!at_write_mark()) return true;
  counting::bump(Blocks::own().refused);
  if (!reached.load(std::memory_order_relaxed) && !reached.exchange(true)) {
    try {
      log_reached(false);
    } catch (...) {  // a log line that cannot be written must not fail the refusal
    }
  }
  return false;
}

std::uint64_t writes_refused() {
  std::uint64_t n = 0;
  Blocks::visit([&](const Block& b) { n += b.refused.load(std::memory_order_relaxed); });
  return n;
}

void watch_once(bool replica) {
  const std::uint64_t mark = write_mark();
  if (mark == 0) return;
  const std::uint64_t now = used();
  if (now >= mark) {
    if (!reached.exchange(true)) log_reached(replica);
    // Pages freed since the last look (deleted values, closed buffers) leave at once.
    purge_allocator();
    return;
  }
  // Below again only with some room: a sixty-fourth of the mark.
  if (now < mark - mark / 64 && reached.exchange(false)) {
    log().info("Memory use below the limit again: {} bytes used of {}; writes are accepted", now,
               limit());
  }
}

Watcher::Watcher(bool replica, unsigned period_ms)
    : thread_([replica, period_ms](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        while (!stop.stop_requested()) {
          watch_once(replica);
          cv.wait_for(lock, stop, std::chrono::milliseconds(period_ms), [] { return false; });
        }
      }) {}

}  // namespace kord::memory
