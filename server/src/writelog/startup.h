#pragma once
// The write log at start-up, once the table has been loaded from the data file or a snapshot.
//
//   - Restoring a snapshot: a log left in the data directory was written over other data, so
//     replaying it over the snapshot could make a table that never existed. It is moved aside
//     whole (to WRITELOG_DIR + ".before-restore-<UTC time>"), with a warning, and not replayed.
//   - Otherwise the log is replayed (replay.h); a log that cannot be trusted stops start-up.
// Then, for a policy, the log is opened in a new segment. Without one (the log is off) the
// result is a passive log when segments were replayed, so that the next save deletes them,
// and null when there were none.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "coredb/htable.h"
#include "diskstore/fs.h"
#include "writelog/writelog.h"

namespace kord::writelog {

// The name a restore moves the log aside to is this followed by the UTC time.
inline constexpr const char* WRITELOG_ASIDE_PREFIX = "./data/writelog.before-restore-";

// `first_seq`: the number a log that finds no segments starts from (where a clean stop left
// the count, so that numbers go on across it), else 1.
std::expected<std::shared_ptr<WriteLog>, std::string> start_writelog(
    coredb::Coremap& table, std::optional<SyncPolicy> policy, bool restoring,
    std::uint64_t first_seq = 1, diskstore::FileSystem& fs = diskstore::posix_fs());

}  // namespace kord::writelog
