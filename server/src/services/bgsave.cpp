#include "services/bgsave.h"

#include <chrono>
#include <filesystem>

#include "diskstore/flush.h"
#include "diskstore/paths.h"
#include "logging/log.h"
#include "services/save_stats.h"
#include "services/interval.h"

namespace kord::services::bgsave {
namespace {

namespace asio = dbnet::asio;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::services::bgsave");
  return logger;
}

// What a good save wrote: "Saved 3 keys (91 bytes) in 0.4 ms" (the keys counted just after the
// save, the bytes those of the data file).
void log_save(std::size_t keys, std::chrono::duration<double> took) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(diskstore::PERSIST_FILE, ec);
  if (ec) return;
  log().info("Saved {} keys ({} bytes) in {:.1f} ms", keys, bytes, took.count() * 1000);
}

}  // namespace

std::expected<void, std::string> flush_data_file(const coredb::Coremap& table) {
  auto flushed = diskstore::bgsave_blocking_section(table);
  if (!flushed) return std::unexpected(std::move(flushed.error().text));
  return {};
}

asio::awaitable<void> bgsave_scheduler(coredb::CoreDB handle, config::BgsaveConfig cfg,
                                       dbnet::Terminator terminator, asio::thread_pool& blocking,
                                       SaveFn save) {
  if (!cfg.enabled) {
    log().info("BGSAVE service has exited");
    co_return;
  }
  IntervalTimer interval(co_await asio::this_coro::executor, std::move(terminator));
  while (co_await interval.wait(std::chrono::seconds(cfg.every))) {
    // The job refers to the table through this task's handle, which outlives the job. g++ 12
    // destroys some temporaries of a co_await expression twice, so the expression holds
    // nothing with a reference count (a captured shared_ptr lost one count per save).
    const coredb::Coremap* table = &handle.table();
    auto job = [&save, table]() -> asio::awaitable<std::expected<void, std::string>> {
      co_return save(*table);
    };
    std::expected<void, std::string> saved;
    const auto started = std::chrono::steady_clock::now();
    try {
      saved = co_await asio::co_spawn(blocking, job, asio::use_awaitable);
    } catch (const std::exception&) {
      log().error("Something caused the background service to panic");
      co_return;
    }
    auto& stats = save_stats();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    stats.last_duration_seconds.store(took.count(), std::memory_order_relaxed);
    if (saved) {
      stats.last_success_unix_seconds.store(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count(),
          std::memory_order_relaxed);
      log().info("BGSAVE completed successfully");
      log_save(handle.table().len(), took);
      handle.unpoison();
    } else {
      stats.failures.fetch_add(1, std::memory_order_relaxed);
      log().error("BGSAVE failed with error: {}", saved.error());
      handle.poison();
    }
  }
  log().info("BGSAVE service has exited");
}

}  // namespace kord::services::bgsave
