#pragma once
// Loading the table once at start-up, before any client is served.

#include <expected>
#include <optional>
#include <string>

#include "coredb/htable.h"
#include "diskstore/fs.h"

namespace kord::diskstore {

// Creates DIR_REMOTE_SNAPSHOT and its parents (0777 less the umask; existing ones are fine),
// then loads the table: from the snapshot named by `restore_file` (see restore_path) when
// given, else from PERSIST_FILE, where a missing file means an empty table. A file that cannot
// be read or decoded is refused whole.
//
// The error is the full start-up text: "Failed to create data directories: '<os text>'", or
// "Error while initializing database: " followed by the reason (for the data file
// "Couldn't read flushed data from disk: <os text>").
std::expected<coredb::HTable, std::string> load_table(
    const std::optional<std::string>& restore_file, FileSystem& fs = posix_fs());

// The file a restore name points to: DIR_RESTORE_BASE joined with `name` as path components,
// so "snap" and "remote/snap" land in the snapshot directories and an absolute path stays as
// it is.
std::string restore_path(const std::string& name);

// mkdir -p: every missing directory along `path`. 0 or the errno value of the first failure
// (ENOTDIR when a component exists but is not a directory).
int create_dir_all(FileSystem& fs, const std::string& path, mode_t mode);

}  // namespace kord::diskstore
