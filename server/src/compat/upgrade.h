#pragma once
// The `upgrade` subcommand: converts the data directory of an older release into the current
// layout.
//
// A complete new tree is written to "newdata" first; only when every file has been converted
// is "data" renamed to "olddata" and "newdata" to "data". Until then the old tree is
// untouched, and a failed run leaves a partial "newdata" that the next run overwrites.
//
//   "sparrowlock"  the current layout: nothing to do
//   "elstore"      data/data.bin only (snapshots are not carried over)
//   "neocopy"      data/data.bin, every local snapshot and every remote snapshot
//
// Progress is logged at info level under "kord::compat"; a failure once, at error level under
// "kord::config", as "Dataset upgrade failed with error: <reason>". Paths are relative to the
// working directory. Not thread-safe (it renames directories); run it instead of the server.

#include <expected>
#include <string>

#include "compat/old_formats.h"

namespace kord::compat {

enum class Format { Elstore, Neocopy };

// "newdata" joined with `relative` as path components (an absolute path stays as it is).
std::string concat_path(const std::string& relative);

// Converts one file: logs "Upgrading file: <source>", reads and decodes it, logs "Writing
// upgraded file to <target>" and writes the current layout there (0666 less the umask,
// truncated if present). The error names the file and the reason.
std::expected<void, std::string> upgrade_file(const std::string& source, const std::string& target,
                                              Format format);

// Runs the whole upgrade for the `--from` value; the process exit status (0 done or nothing to
// do, 1 failed). A conversion is refused, with nothing touched, while `pid_file` exists: a
// server may be running in this directory, and its next save would write its old table over
// the upgraded one.
int upgrade(const std::string& from, const std::string& pid_file);

}  // namespace kord::compat
