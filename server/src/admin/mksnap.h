#pragma once
// MKSNAP: a snapshot on demand.
//
//   MKSNAP          a local snapshot through a fresh SnapshotEngine (rotated like the
//                   periodic ones); "err-snapshot-disabled" when periodic snapshots are off,
//                   "err-snapshot-busy" when another local snapshot holds the snapshot lock,
//                   `ServerError` when the engine cannot be built or the snapshot fails.
//   MKSNAP name     the table written to "data/snapshots/remote/<name>.snapshot" (crash-safely,
//                   without the snapshot lock, also while periodic snapshots are off);
//                   "err-invalid-snapshot-name" for an absolute name, a ".." component or a
//                   NUL byte, `ServerError` when the write fails (logged under
//                   "kord::admin::mksnap" as "Error while creating snapshot: <error>").
//   more arguments  `ActionError`.
// Success is `Okay`. MKSNAP never changes the poisoned flag.
//
// The checks that need no disk are answered at once into `con` (and nothing is returned); the
// disk work is returned as a BlockingJob whose result is the answer. Thread-safety: as every
// action; the job may run on any thread.

#include <optional>
#include <span>
#include <string>

#include "admin/blocking_job.h"
#include "coredb/coredb.h"
#include "resp/output.h"

namespace kord::admin {

std::optional<BlockingJob> mksnap(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con,
                                  std::span<std::string> args);

// The file a remote snapshot named `name` goes to, or nothing when the name may not be used.
std::optional<std::string> remote_snapshot_path(const std::string& name);

}  // namespace kord::admin
