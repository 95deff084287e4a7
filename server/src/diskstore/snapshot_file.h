#pragma once
// Writing one snapshot file so that a crash never leaves a half-written file under the
// snapshot's own name: the image goes to a temporary file in the same directory, which is
// fsynced, renamed over the target in one step, and the directory is fsynced.
//
// Blocking; run it where blocking is allowed. Takes no lock: callers that may write the same
// temporary name at once must serialise themselves or pass distinct temporary names.

#include <expected>
#include <string>

#include "coredb/htable.h"
#include "diskstore/disk_error.h"
#include "diskstore/fs.h"

namespace kord::diskstore {

// Writes the table's image to `temp` (created 0666 less the umask, truncated if present),
// fsyncs it, renames it to `path` and fsyncs the directory holding `path`. `temp` must be in
// the same directory as `path`. On failure `path` is untouched (or, when only the directory
// fsync failed, already complete) and `temp` is removed.
std::expected<void, DiskError> write_snapshot_file(const std::string& path, const std::string& temp,
                                                   const coredb::Coremap& table,
                                                   FileSystem& fs = posix_fs());

// The directory part of `path` ("." when it has none).
std::string parent_dir(const std::string& path);

}  // namespace kord::diskstore
