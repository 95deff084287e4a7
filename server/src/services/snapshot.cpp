#include "services/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "diskstore/snapshot.h"
#include "logging/log.h"

namespace kord::services::snapshot {
namespace {

namespace asio = dbnet::asio;
using dbnet::AS_RESULT;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::services::snapshot");
  return logger;
}

// Ends the service's wait for its deadline when the shutdown signal comes. Runs on the
// service's own worker, so it never overlaps the service itself.
asio::awaitable<void> wake_on_signal(std::shared_ptr<dbnet::Terminator> terminator,
                                     std::shared_ptr<asio::steady_timer> timer) {
  co_await terminator->receive_signal();
  timer->cancel();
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

  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto shutdown = std::make_shared<dbnet::Terminator>(std::move(terminator));
  asio::co_spawn(executor, wake_on_signal(shutdown, timer), asio::detached);
  for (;;) {
    // A signal given during the previous snapshot is seen here, before the next wait.
    if (shutdown->terminated()) break;
    // The settings already clamp 0 to 1 s; the floor here keeps the service from spinning
    // whoever starts it.
    timer->expires_after(std::chrono::seconds(std::max<std::uint64_t>(settings.every, 1)));
    co_await timer->async_wait(AS_RESULT);
    if (shutdown->terminated()) break;
    bool taken = false;
    try {
      taken = co_await asio::co_spawn(
          blocking, [&engine]() -> asio::awaitable<bool> { co_return engine->mksnap(); },
          asio::use_awaitable);
    } catch (const std::exception&) {
      log().error("MKSNAP INTERNAL SERVICE PANIC");
      co_return;
    }
    if (taken) {
      handle.unpoison();
    } else if (settings.failsafe) {
      handle.poison();
    }
  }
  log().info("Snapshot service has exited");
}

}  // namespace kord::services::snapshot
