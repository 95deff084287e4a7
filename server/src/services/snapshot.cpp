/*
 * Takes periodic snapshots through one engine that lives as long as the service. The coroutine
 * builds the engine, waits out the interval, hands each mksnap() to the blocking pool and resumes
 * on its own executor, where it counts the outcome and updates the poisoned flag. It ends on
 * disabled settings, a failed engine, an exception or the signal.
 */
#include "services/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include "diskstore/snapshot.h"
#include "services/save_stats.h"
#include "logging/log.h"
#include "services/interval.h"

namespace kord::services::snapshot {
namespace {

namespace asio = dbnet::asio;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::services::snapshot");
  return logger;
}

}  // namespace

asio::awaitable<void> snapshot_service(coredb::CoreDB handle, config::SnapshotConfig cfg,
                                       dbnet::Terminator terminator, asio::thread_pool& blocking,
                                       diskstore::FileSystem& fs) {
  if (!cfg.enabled) co_return;
  const auto settings = *cfg.enabled;
  auto engine = diskstore::SnapshotEngine::create(settings.atmost, handle,
                                                  diskstore::SnapshotEngine::system_clock, fs);
  if (!engine) {
    log().error("Failed to initialize snapshot service with error: '{}'", engine.error().display());
    co_return;
  }

  // The settings already clamp 0 to 1 s; the floor here keeps the service from spinning
  // whoever starts it.
  const std::chrono::seconds period(std::max<std::uint64_t>(settings.every, 1));
  IntervalTimer interval(co_await asio::this_coro::executor, std::move(terminator));
  while (co_await interval.wait(period)) {
    bool taken = false;
    try {
      // The job borrows the engine from this coroutine's frame, which stays suspended, and so
      // alive, until the job has ended.
      taken = co_await asio::co_spawn(
          blocking, [&engine]() -> asio::awaitable<bool> { co_return engine->mksnap(); },
          asio::use_awaitable);
    } catch (const std::exception&) {
      // Returning here skips the counters and the flag, so this function records nothing for a
      // snapshot that threw.
      log().error("MKSNAP INTERNAL SERVICE PANIC");
      co_return;
    }
    auto& stats = save_stats();
    (taken ? stats.snapshots : stats.snapshot_failures).fetch_add(1, std::memory_order_relaxed);
    // A failure with failsafe off takes neither branch, so a flag set earlier stays set.
    if (taken) {
      handle.unpoison();
    } else if (settings.failsafe) {
      handle.poison();
    }
  }
  log().info("Snapshot service has exited");
}

}  // namespace kord::services::snapshot
