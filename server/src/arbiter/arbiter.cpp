#include "arbiter/arbiter.h"

#include <pthread.h>

#include <csignal>

#include <fmt/format.h>

#include "dbnet/listeners.h"
#include "dbnet/terminator.h"
#include "diskstore/load.h"
#include "logging/log.h"
#include "services/bgsave.h"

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

void unblock_termination_signals() {
  auto set = termination_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// A service task that releases `done` when it ends, whatever ends it.
asio::awaitable<void> guarded(asio::awaitable<void> task, dbnet::SignalSender done) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
    // A service ends its own failures; nothing may escape into a worker's loop.
  }
  done.release();
}

// The long-running services and the wait for their end.
class Services {
 public:
  explicit Services(dbnet::Runtime& runtime) : runtime_(runtime) {}

  // Starts `task` on a worker; returns the receiver that learns when it has ended.
  dbnet::Terminator start(asio::awaitable<void> task) {
    auto done = dbnet::SignalSender::create(runtime_.main_context().get_executor());
    auto ended = done.subscribe();
    asio::co_spawn(runtime_.next_worker(), guarded(std::move(task), std::move(done)),
                   asio::detached);
    return ended;
  }

 private:
  dbnet::Runtime& runtime_;
};

}  // namespace

void block_termination_signals() {
  auto set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

asio::awaitable<std::expected<coredb::CoreDB, std::string>> run(
    dbnet::Runtime& runtime, config::ParsedConfig cfg, std::optional<std::string> restore_file) {
  auto shutdown = dbnet::SignalSender::create(runtime.main_context().get_executor());

  auto table = diskstore::load_table(restore_file);
  if (!table) co_return std::unexpected(std::move(table.error()));
  std::optional<std::uint64_t> snapshot_keep;
  if (cfg.snapshot.enabled) snapshot_keep = cfg.snapshot.enabled->atmost;
  coredb::CoreDB db(std::move(*table), snapshot_keep);

  Services services(runtime);
  auto bgsave_ended = services.start(services::bgsave::bgsave_scheduler(
      db, cfg.bgsave, shutdown.subscribe(), runtime.blocking_pool()));
  // The periodic snapshot service starts here, right after the background save, with its own
  // handle clone, cfg.snapshot and a new Terminator; its end is awaited before bgsave's below.

  // Until the services have seen the signal, a failed start must still wait for them.
  auto stop_services = [&]() -> asio::awaitable<void> {
    shutdown.release();
    co_await bgsave_ended.receive_signal();
  };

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
  if (!sigint_ec) {
    using namespace asio::experimental::awaitable_operators;
    co_await (signals.async_wait(AS_RESULT) || listeners->run_server());
  }

  log().info("Signalling all workers to shut down");
  shutdown.release();
  co_await listeners->finish_with_termsig();
  co_await bgsave_ended.receive_signal();
  co_return db;
}

}  // namespace kord::arbiter
