#pragma once
// The background save service: flushes the whole table to the data file every `every` seconds
// while the server runs, and keeps the database's poisoned flag for disk trouble (a failed
// save sets it, so writes are refused; the next good save clears it).
//
// The interval runs from the end of one save to the start of the next; there is no save at
// start-up and none at the end (the final save is start-up's). A save always runs to its end
// on the blocking pool; a shutdown signal that arrives meanwhile ends the service at its next
// wait.
//
// Log lines (target kord::services::bgsave): "BGSAVE completed successfully", "BGSAVE failed
// with error: <text>", "BGSAVE service has exited", and, when a save ends by an exception,
// "Something caused the background service to panic" (the service then stops).

#include <expected>
#include <functional>
#include <string>

#include "config/config.h"
#include "coredb/coredb.h"
#include "dbnet/asio.h"
#include "dbnet/terminator.h"

namespace kord::services::bgsave {

// One save of the table; blocks. The error is the text that is logged.
using SaveFn = std::function<std::expected<void, std::string>(const coredb::Coremap&)>;

// The crash-safe flush of the data file.
std::expected<void, std::string> flush_data_file(const coredb::Coremap& table);

// Runs until BGSAVE is found disabled or the shutdown signal is seen. `every` must be >= 1
// (the settings guarantee it). Runs on one worker; each save runs on `blocking`.
dbnet::asio::awaitable<void> bgsave_scheduler(coredb::CoreDB handle, config::BgsaveConfig cfg,
                                       dbnet::Terminator terminator, dbnet::asio::thread_pool& blocking,
                                       SaveFn save = flush_data_file);

}  // namespace kord::services::bgsave
