#include "arbiter/arbiter.h"

#include <pthread.h>

#include <csignal>

#include <fmt/format.h>

#include "dbnet/listeners.h"
#include "dbnet/terminator.h"
#include "dbnet/tracked_task.h"
#include "diskstore/load.h"
#include "logging/log.h"
#include "metrics/endpoint.h"
#include "services/bgsave.h"
#include "services/snapshot.h"

namespace kord::arbiter {
namespace {

namespace asio = dbnet::asio;
using dbnet::AS_RESULT;
using dbnet::error_code;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::arbiter");
  return logger;
}

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_termination_signals() {
  auto set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_termination_signals() {
  auto set = termination_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

asio::awaitable<std::expected<coredb::CoreDB, std::string>> run(
    dbnet::Runtime& runtime, config::ParsedConfig cfg, std::optional<std::string> restore_file) {
  auto shutdown = dbnet::SignalSender::create(runtime.main_context().get_executor());

  auto table = diskstore::load_table(restore_file);
  if (!table) co_return std::unexpected(std::move(table.error()));
  std::optional<std::uint64_t> snapshot_keep;
  if (cfg.snapshot.enabled) snapshot_keep = cfg.snapshot.enabled->atmost;
  coredb::CoreDB db(std::move(*table), snapshot_keep);

  auto bgsave_ended = dbnet::spawn_tracked(
      runtime.next_worker(), services::bgsave::bgsave_scheduler(db, cfg.bgsave, shutdown.subscribe(),
                                                                runtime.blocking_pool()));
  auto snapshot_ended = dbnet::spawn_tracked(
      runtime.next_worker(),
      services::snapshot::snapshot_service(db, cfg.snapshot, shutdown.subscribe(),
                                           runtime.blocking_pool()));

  // Until the services have seen the signal, a failed start must still wait for them.
  auto stop_services = [&]() -> asio::awaitable<void> {
    shutdown.release();
    co_await snapshot_ended.receive_signal();
    co_await bgsave_ended.receive_signal();
  };

  std::unique_ptr<metrics::Endpoint> metrics_endpoint;
  if (cfg.metrics) {
    auto started = metrics::Endpoint::start(runtime.main_context().get_executor(),
                                            cfg.metrics->listen, db);
    if (!started) {
      co_await stop_services();
      co_return std::unexpected(std::move(started.error()));
    }
    metrics_endpoint = std::move(*started);
  }

  auto listeners = dbnet::connect(cfg.ports, cfg.maxcon, db, shutdown, runtime);
  if (!listeners) {
    co_await stop_services();
    co_return std::unexpected(std::move(listeners.error()));
  }

  asio::signal_set signals(runtime.main_context());
  error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) {
    co_await stop_services();
    co_return std::unexpected(fmt::format("Failed to bind to signal with: {}", ec.message()));
  }
  // A failure to register for SIGINT counts as SIGINT itself.
  error_code sigint_ec;
  signals.add(SIGINT, sigint_ec);
  unblock_termination_signals();
  listeners->run_server();
  if (!sigint_ec) co_await signals.async_wait(AS_RESULT);
  // From here on a second signal must not end the process before the final save: held back
  // again (the registration goes with `signals`, which would restore the default action).
  block_termination_signals();

  log().info("Signalling all workers to shut down");
  co_await listeners->stop_accepting();
  shutdown.release();
  co_await listeners->finish_with_termsig();
  if (metrics_endpoint) co_await metrics_endpoint->stop();
  co_await snapshot_ended.receive_signal();
  co_await bgsave_ended.receive_signal();
  co_return db;
}

}  // namespace kord::arbiter
