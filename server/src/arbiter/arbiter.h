#pragma once
// arbiter::run: the running server, from the loading of the table to the end of the drain.
//
// In order: creates the shutdown signal; creates the data directories and the database handle
// with the loaded table; starts the background save service and the snapshot service as
// tasks on the workers; binds the listeners; registers for SIGTERM and SIGINT and serves until
// one arrives; then logs "Signalling all workers to shut down", stops accepting, gives the
// shutdown signal, waits until every connection has ended and then for the services.
//
// Runs on the runtime's main context, driven by the start-up thread. SIGINT and SIGTERM must
// be blocked in every thread before the runtime starts (see block_termination_signals): run
// unblocks them on its own thread once it has registered for them, so a signal sent as soon
// as the listeners are up is never lost, and blocks them again once one has arrived, so a
// second one cannot end the process before the final save (only SIGKILL can).

#include <expected>
#include <optional>
#include <string>

#include "config/config.h"
#include "coredb/coredb.h"
#include "dbnet/asio.h"
#include "dbnet/runtime.h"

namespace kord::arbiter {

// Returns the database handle for the final save, or the start-up error text as it stands
// (from the data directories, the table, the listeners or the signal registration).
dbnet::asio::awaitable<std::expected<coredb::CoreDB, std::string>> run(
    dbnet::Runtime& runtime, config::ParsedConfig cfg, std::optional<std::string> restore_file);

// Blocks SIGINT and SIGTERM in the calling thread (and in every thread it creates later).
void block_termination_signals();
// Unblocks them in the calling thread (run does this itself once it has registered).
void unblock_termination_signals();

}  // namespace kord::arbiter
