#pragma once
// The periodic snapshot service: a local snapshot every `every` seconds while the server runs,
// rotated to the newest `atmost` (see diskstore/snapshot.h).
//
// The interval runs from the end of one snapshot to the start of the next; there is none at
// start-up. Each snapshot runs to its end on the blocking pool; a shutdown signal that arrives
// meanwhile ends the service at its next wait. A successful snapshot clears the database's
// poisoned flag; a failed one sets it when `failsafe` is on and leaves it alone otherwise.
//
// Log lines (target kord::services::snapshot): "Failed to initialize snapshot service with
// error: '<engine error>'" when the directory holds foreign files (the service then ends and
// the server runs on without periodic snapshots), "Snapshot service has exited" at the
// shutdown signal, and "MKSNAP INTERNAL SERVICE PANIC" when a snapshot ends by an exception
// (the service then stops). With snapshots disabled it ends at once and logs nothing.

#include "config/config.h"
#include "coredb/coredb.h"
#include "dbnet/asio.h"
#include "dbnet/terminator.h"
#include "diskstore/fs.h"

namespace kord::services::snapshot {

// Runs on one worker; each snapshot runs on `blocking`. `fs` is for tests.
dbnet::asio::awaitable<void> snapshot_service(coredb::CoreDB handle, config::SnapshotConfig cfg,
                                              dbnet::Terminator terminator,
                                              dbnet::asio::thread_pool& blocking,
                                              diskstore::FileSystem& fs = diskstore::posix_fs());

}  // namespace kord::services::snapshot
