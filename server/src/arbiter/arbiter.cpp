#include "arbiter/arbiter.h"

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include <fmt/format.h>

#include "arbiter/cluster_part.h"
#include "arbiter/health_checks.h"
#include "arbiter/replication_role.h"
#include "arbiter/role_node.h"
#include "arbiter/start_trail.h"
#include "dbnet/listeners.h"
#include "dbnet/terminator.h"
#include "dbnet/tracked_task.h"
#include "diskstore/load.h"
#include "diskstore/paths.h"
#include "logging/log.h"
#include "memory/limit.h"
#include "metrics/endpoint.h"
#include "services/bgsave.h"
#include "services/snapshot.h"
#include "writelog/startup.h"

namespace kord::arbiter {
namespace {

namespace asio = dbnet::asio;
using dbnet::AS_RESULT;
using dbnet::error_code;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::arbiter");
  return logger;
}

// How often the memory watcher looks at the use against the limit.
constexpr unsigned MEMORY_WATCH_MS = 250;

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Off yields no policy, and so would a value outside the enum, since both leave the switch and
// reach the final return.
std::optional<writelog::SyncPolicy> sync_policy(config::WritelogMode mode) {
  switch (mode) {
    case config::WritelogMode::Everysec:
      return writelog::SyncPolicy::EverySecond;
    case config::WritelogMode::Always:
      return writelog::SyncPolicy::Always;
    case config::WritelogMode::Off:
      break;
  }
  return std::nullopt;
}

// What start-up loaded: "Loaded 3 keys (91 bytes) from ./data/data.bin in 0.4 ms", or, with
// no file there, "No data in ./data/data.bin: starting with an empty table".
void log_load(const std::string& file, std::size_t keys, std::chrono::steady_clock::duration took) {
  std::error_code ec;
  // The error_code overload does not throw, so having no file to measure leads to a log line and
  // not to a failed start.
  const auto bytes = std::filesystem::file_size(file, ec);
  if (ec) {
    log().info("No data in {}: starting with an empty table", file);
    return;
  }
  log().info("Loaded {} keys ({} bytes) from {} in {:.1f} ms", keys, bytes, file,
             std::chrono::duration<double, std::milli>(took).count());
}

}  // namespace

void block_termination_signals() {
  // The mask belongs to the calling thread. A signal that is blocked everywhere stays pending and
  // is delivered after an unblock.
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
  // Before the load: what the process holds now is the baseline of its memory account.
  memory::configure(cfg.maxmemory);
  // Declared before everything that may hold a file it removes, so it is destroyed last.
  auto trail = StartTrail::note();

  const auto load_started = std::chrono::steady_clock::now();
  auto table = diskstore::load_table(restore_file);
  if (!table) co_return std::unexpected(std::move(table.error()));
  log_load(restore_file ? diskstore::restore_path(*restore_file) : diskstore::PERSIST_FILE,
           (*table)->len(), std::chrono::steady_clock::now() - load_started);
  std::optional<std::uint64_t> snapshot_keep;
  if (cfg.snapshot.enabled) snapshot_keep = cfg.snapshot.enabled->atmost;
  const auto prior_history = ReplicationRole::prior_history(cfg.replication);
  auto wlog = writelog::start_writelog(
      **table, sync_policy(cfg.writelog), restore_file.has_value(),
      restore_file ? 1 : replication::numbering_from(prior_history));
  if (!wlog) co_return std::unexpected(std::move(wlog.error()));
  coredb::CoreDB db(std::move(*table), snapshot_keep);
  services::bgsave::SaveFn save = services::bgsave::flush_data_file;
  if (*wlog) {
    db.attach_writelog(*wlog);
    save = [log = *wlog](const coredb::Coremap& t) {
      return writelog::save_covered(*log, t, services::bgsave::flush_data_file);
    };
  }

  // In cluster mode the role changes at run time: the server starts as not primary, from
  // the position its data holds, until the election tells it its role.
  auto replication = ReplicationRole::start(cfg.replication, db, restore_file.has_value(),
                                            prior_history, save, cfg.cluster.has_value());
  if (!replication) co_return std::unexpected(std::move(replication.error()));
  // Logs the limit's crossings between writes (a replica never refuses its primary's records).
  std::optional<memory::Watcher> memory_watch;
  if (memory::limit() != 0) memory_watch.emplace(db.is_replica(), MEMORY_WATCH_MS);
  std::optional<RoleNode> node;
  std::optional<ClusterPart> cluster;
  if (cfg.cluster) {
    node.emplace(*replication->controller());
    cluster.emplace(cfg, *node, db);
  }

  auto bgsave_ended = dbnet::spawn_tracked(
      runtime.next_worker(),
      services::bgsave::bgsave_scheduler(db, cfg.bgsave, shutdown.subscribe(),
                                         runtime.blocking_pool(), std::move(save)));
  auto snapshot_ended = dbnet::spawn_tracked(
      runtime.next_worker(),
      services::snapshot::snapshot_service(db, cfg.snapshot, shutdown.subscribe(),
                                           runtime.blocking_pool()));

  // Until the services have seen the signal, a failed start must still wait for them.
  auto stop_services = [&]() -> asio::awaitable<void> {
    if (cluster) cluster->stop();
    replication->stop();
    shutdown.release();
    co_await snapshot_ended.receive_signal();
    co_await bgsave_ended.receive_signal();
  };

  std::unique_ptr<metrics::Endpoint> metrics_endpoint;
  if (cfg.metrics) {
    auto started = metrics::Endpoint::start(runtime.main_context().get_executor(),
                                            cfg.metrics->listen, db,
                                            cluster ? cluster->health_checks()
                                                    : plain_health_checks(
                                                          db, replication->replica_ready()));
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
  trail.keep();
  listeners->run_server();
  // Once clients can be served: a member that wins takes writes at once.
  if (cluster) cluster->start();
  if (!sigint_ec) co_await signals.async_wait(AS_RESULT);
  // From here on a second signal must not end the process before the final save: held back
  // again (the registration goes with `signals`, which would restore the default action).
  block_termination_signals();

  log().info("Signalling all workers to shut down");
  // A primary stops taking writes and gives its lease back first, so that the group need not
  // wait for it to drain its clients.
  if (cluster) cluster->stop();
  co_await listeners->stop_accepting();
  shutdown.release();
  co_await listeners->finish_with_termsig();
  replication->stop();
  if (metrics_endpoint) co_await metrics_endpoint->stop();
  co_await snapshot_ended.receive_signal();
  co_await bgsave_ended.receive_signal();
  co_return db;
}

}  // namespace kord::arbiter
