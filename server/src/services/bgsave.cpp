#include "services/bgsave.h"

#include <chrono>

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

// Waits for the deadline or the shutdown signal; true when the signal came.
asio::awaitable<bool> wait_for_deadline_or_signal(asio::steady_timer& timer,
                                                  dbnet::Terminator& terminator) {
  using namespace asio::experimental::awaitable_operators;
  co_await (timer.async_wait(AS_RESULT) || terminator.receive_signal());
  co_return terminator.terminated();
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
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(cfg.every));
    if (co_await wait_for_deadline_or_signal(timer, terminator)) break;
    std::expected<void, std::string> saved;
    try {
      saved = co_await asio::co_spawn(
          blocking,
          [&save, table = handle.table_ref()]() -> asio::awaitable<std::expected<void, std::string>> {
            co_return save(*table);
          },
          asio::use_awaitable);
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
