#pragma once
// Writing the table to disk in the data-file layout (u64 LE count, then per entry u64 LE key
// length, key, u64 LE value length, value).
//
// Both operations block; run them where blocking is allowed. They may run while other threads
// read and write the table (serialising takes one shard read lock at a time); writes landing
// meanwhile may or may not be in the file, but every entry written is whole. All file access
// goes through `fs`, the real file system unless a test passes its own.

#include <expected>
#include <string>

#include "coredb/htable.h"
#include "diskstore/disk_error.h"
#include "diskstore/fs.h"

namespace kord::diskstore {

// Writes the table straight to `path` (created 0666 less the umask, truncated if present),
// then fsyncs it. No temporary file and no lock: a failure leaves `path` as far as it got.
std::expected<void, DiskError> write_to_disk(const std::string& path, const coredb::Coremap& table,
                                             FileSystem& fs = posix_fs());

// The crash-safe flush of PERSIST_FILE: writes the image to PERSIST_TEMP_FILE under an
// exclusive non-blocking flock, fsyncs it, renames it over PERSIST_FILE and fsyncs DATA_DIR.
// The image leaves one shard at a time, so a flush holds about 1 / shard count of it in memory
// (see Coremap::stream_entries), never the whole.
// A flush already running (in this or another process, same working directory) makes this one
// fail at once with the lock's error (os_error EWOULDBLOCK). On any failure PERSIST_FILE is
// untouched; the temporary file may remain and is rewritten by the next flush.
std::expected<void, DiskError> bgsave_blocking_section(const coredb::Coremap& table,
                                                       FileSystem& fs = posix_fs());

}  // namespace kord::diskstore
