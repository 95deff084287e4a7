#include "services/bgsave.h"

#include <chrono>
#include <memory>

#include "diskstore/flush.h"
#include "logging/log.h"

namespace kord::services::bgsave {
namespace {

namespace asio = dbnet::asio;
using dbnet::AS_RESULT;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::services::bgsave");
  return logger;
}

// Ends the service's wait for its deadline when the shutdown signal comes. Runs on the
// service's own worker, so it never overlaps the service; it shares the timer and the
// terminator in case the service ends first.
asio::awaitable<void> wake_on_signal(std::shared_ptr<dbnet::Terminator> terminator,
                                     std::shared_ptr<asio::steady_timer> timer) {
  co_await terminator->receive_signal();
  timer->cancel();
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
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto shutdown = std::make_shared<dbnet::Terminator>(std::move(terminator));
  asio::co_spawn(executor, wake_on_signal(shutdown, timer), asio::detached);
  for (;;) {
    // A signal given during the previous save is seen here, before the next wait.
    if (shutdown->terminated()) break;
    timer->expires_after(std::chrono::seconds(cfg.every));
    co_await timer->async_wait(AS_RESULT);
    if (shutdown->terminated()) break;
    // The job refers to the table through this task's handle, which outlives the job. g++ 12
    // destroys some temporaries of a co_await expression twice, so the expression holds
    // nothing with a reference count (a captured shared_ptr lost one count per save).
    const coredb::Coremap* table = &handle.table();
    auto job = [&save, table]() -> asio::awaitable<std::expected<void, std::string>> {
      co_return save(*table);
    };
    std::expected<void, std::string> saved;
    try {
      saved = co_await asio::co_spawn(blocking, job, asio::use_awaitable);
    } catch (const std::exception&) {
      log().error("Something caused the background service to panic");
      co_return;
    }
    if (saved) {
      log().info("BGSAVE completed successfully");
      handle.unpoison();
    } else {
      log().error("BGSAVE failed with error: {}", saved.error());
      handle.poison();
    }
  }
  log().info("BGSAVE service has exited");
}

}  // namespace kord::services::bgsave
