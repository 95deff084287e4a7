// kord: the database server. Start-up, the run (arbiter::run) and the final save.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "arbiter/arbiter.h"
#include "config/config.h"
#include "dbnet/runtime.h"
#include "diskstore/flush.h"
#include "diskstore/paths.h"
#include "logging/log.h"
#include "main/banner.h"
#include "main/fd_limit.h"
#include "main/pid_file.h"
#include "main/unsaved_note.h"
#include "main/switchover.h"
#include "main/upgrade.h"
#include "writelog/writelog.h"

namespace {

using namespace kord;
namespace asio = dbnet::asio;

constexpr auto FINAL_SAVE_RETRY = std::chrono::seconds(10);

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord");
  return logger;
}

void cleanup_or_exit(main::PidFile& pid_file) {
  if (auto removed = pid_file.remove(); !removed) {
    log().error("{}", removed.error());
    std::exit(1);
  }
}

using RunOutcome = std::expected<coredb::CoreDB, std::string>;

// The start-up task: arbiter::run, with an exception turned into its text (the boundary).
asio::awaitable<void> drive(dbnet::Runtime& runtime, config::StartConfig start,
                            std::optional<RunOutcome>& outcome) {
  try {
    // Made outside the co_await: g++ 12 may destroy by-value arguments of a call inside a
    // co_await expression twice.
    auto run = arbiter::run(runtime, start.cfg, start.restore_file);
    outcome = co_await std::move(run);
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  }
  runtime.main_context().stop();
}

// Runs arbiter::run on the main context (this thread) until it returns.
RunOutcome run_server(dbnet::Runtime& runtime, const config::StartConfig& start) {
  std::optional<RunOutcome> outcome;
  asio::co_spawn(runtime.main_context(), drive(runtime, start, outcome), asio::detached);
  runtime.run_main();
  if (!outcome) return std::unexpected(std::string("the server stopped without a result"));
  return std::move(*outcome);
}

// Saves the table with the crash-safe flush, retrying every 10 s until it succeeds. The write
// log is synced and closed first (nothing writes any more) and emptied once the save is on disk;
// then the steps that note what the saved data covers run (a replica's position).
void final_save(const coredb::CoreDB& db) {
  if (auto* wlog = db.writelog()) wlog->stop();
  bool told = false;  // what is at stake is said once, not at every retry
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    auto saved = diskstore::bgsave_blocking_section(db.table());
    if (saved) {
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - began;
      log().info("Successfully saved data to disk");
      // What was written, as the background save says it (nothing writes any more).
      std::error_code ec;
      const auto bytes = std::filesystem::file_size(diskstore::PERSIST_FILE, ec);
      if (!ec) {
        log().info("Saved {} keys ({} bytes) in {:.1f} ms", db.table().len(), bytes, took.count());
      }
      if (db.writelog()) writelog::clear_after_final_save();
      db.final_save_done();
      return;
    }
    log().error("Failed to write data with error '{}'. Attempting to retry in 10s",
                saved.error().text);
    if (!told) log().error("{}", main::unsaved_table_note(saved.error()));
    told = true;
    std::this_thread::sleep_for(FINAL_SAVE_RETRY);  // resumed when a signal interrupts it
  }
}

int serve(const config::StartConfig& start, dbnet::Runtime& runtime) {
  if (start.origin == config::ConfigOrigin::Custom) {
    main::print_banner(!start.cfg.noart);
    log().info("Using settings from supplied configuration");
  } else {
    main::print_banner(true);
    log().warn("No configuration file supplied. Using default settings");
  }

  auto pid_file = main::PidFile::take();
  if (!pid_file) {
    log().error("{}", pid_file.error());
    if (auto note = main::stale_pid_note(); !note.empty()) log().warn("{}", note);
    return 1;
  }
  main::raise_open_file_limit(start.cfg.maxcon, start.cfg.maxcon != config::DEFAULT_MAXCON);
  runtime.use_load_board(start.cfg.load_board);

  auto db = run_server(runtime, start);
  // Every task still alive is destroyed here, and with it every handle clone it held.
  runtime.shutdown();
  if (!db) {
    log().error("{}", db.error());
    cleanup_or_exit(*pid_file);
    return 1;
  }
  if (db->shared_count() != 1) {
    std::fputs("Maybe the compiler reordered the drop causing more than one instance of CoreDB "
               "to live at this point\n",
               stderr);
    std::abort();
  }
  log().info("Stopped accepting incoming connections");
  final_save(*db);
  cleanup_or_exit(*pid_file);
  std::fputs("\x1b[0m\x1b[36mGoodbye :)\n\x1b[0m", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection the peer has closed must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Held back until start-up has registered for them (arbiter::run), in every thread.
  arbiter::block_termination_signals();
  logging::init(std::getenv("KOR_LOG"));
  dbnet::Runtime runtime;

  auto outcome = config::get_config_file_or_return_cfg(argc, argv);
  if (!outcome) {
    if (auto detail = outcome.error().detail(); !detail.empty()) log().error("{}", detail);
    log().error("{}", outcome.error().display());
    return 1;
  }
  return std::visit(
      [&](const auto& chosen) -> int {
        using Chosen = std::decay_t<decltype(chosen)>;
        if constexpr (std::is_same_v<Chosen, config::ExitWith>) {
          return chosen.status;
        } else if constexpr (std::is_same_v<Chosen, config::UpgradeRequest>) {
          // No server runs: SIGINT and SIGTERM keep their default effect.
          arbiter::unblock_termination_signals();
          return main::run_upgrade_request(chosen.from);
        } else if constexpr (std::is_same_v<Chosen, config::SwitchoverRequest>) {
          arbiter::unblock_termination_signals();
          return main::run_switchover_request(chosen);
        } else {
          return serve(chosen, runtime);
        }
      },
      *outcome);
}
