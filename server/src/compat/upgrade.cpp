/*
 * Converts an old data directory by decoding each file and writing it again into a second tree,
 * then swaps the trees by renaming. The entry point answers the format that needs no work itself
 * and hands the others to run, which checks the format and the pid file, creates the target
 * directories and sends the files through upgrade_file. Failures travel upwards as strings,
 * sometimes gaining a prefix, until upgrade logs the text and turns it into exit status 1. The
 * renames have to stay last, because the sources are read through paths below "data".
 */
#include "compat/upgrade.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "diskstore/disk_error.h"
#include "diskstore/flush.h"
#include "diskstore/fs.h"
#include "diskstore/load.h"
#include "diskstore/snapshot_name.h"
#include "logging/log.h"

namespace kord::compat {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;
using Outcome = std::expected<void, std::string>;

// The three paths below "data" spell that name out again, so a change to DATA_DIR must be repeated
// in DATA_FILE, SNAPSHOT_DIR and REMOTE_DIR.
constexpr const char* NEW_DIR = "newdata";
constexpr const char* OLD_DIR = "olddata";
constexpr const char* DATA_DIR = "data";
constexpr const char* DATA_FILE = "data/data.bin";
constexpr const char* SNAPSHOT_DIR = "data/snapshots";
constexpr const char* REMOTE_DIR = "data/snapshots/remote";

spdlog::logger& log() {
  // Looked up on the first call and kept as a reference for later ones.
  static spdlog::logger& logger = logging::get("kord::compat");
  return logger;
}

// The entries of a directory, sorted by name so that runs are repeatable.
std::expected<std::vector<fs::directory_entry>, std::string> list_dir(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  // A failed open or increment sets ec and ends the loop; the check after it then discards the
  // partial list, so a caller never converts only some of the entries.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) return Fail(diskstore::os_failure("list", dir, ec.value()).text);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

Outcome upgrade_local_snapshots() {
  log().info("Upgrading snapshots");
  auto entries = list_dir(SNAPSHOT_DIR);
  if (!entries) return Fail(std::move(entries.error()));
  for (const auto& entry : *entries) {
    std::error_code ec;
    if (entry.is_directory(ec)) {
      // The iterator yields "data/snapshots" joined with the entry name, so this comparison
      // matches exactly the remote directory, which has its own pass later. A directory of another
      // name stops the upgrade.
      if (entry.path() == REMOTE_DIR) continue;
      return Fail("The snapshot directory contains unrecognized files");
    }
    // Entries that are neither directories nor regular files are passed over here, whereas the
    // remote pass refuses them.
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    if (name.empty()) return Fail("Failed to get path name in snapshot directory");
    if (!diskstore::matches_snap_pattern(name)) {
      return Fail("The snapshot directory contains unexpected files");
    }
    // The file keeps its name: data/snapshots/x becomes newdata/snapshots/x. The format is fixed
    // because run calls this pass for neocopy alone.
    auto done = upgrade_file(std::string(SNAPSHOT_DIR) + "/" + name,
                             concat_path("snapshots/" + name), Format::Neocopy);
    if (!done) return done;
  }
  log().info("Finished upgrading snapshots");
  return {};
}

Outcome upgrade_remote_snapshots() {
  log().info("Upgrading remote snapshots");
  auto entries = list_dir(REMOTE_DIR);
  if (!entries) return Fail(std::move(entries.error()));
  for (const auto& entry : *entries) {
    std::error_code ec;
    // Subdirectories are refused as well, since this level has no nested directory to expect.
    // Names are not matched against the snapshot pattern here.
    if (!entry.is_regular_file(ec))
      return Fail("Unexpected files in the remote snapshot directory");
    std::string name = entry.path().filename().string();
    if (name.empty()) return Fail("Failed to get filename in remote snapshot directory");
    auto done = upgrade_file(std::string(REMOTE_DIR) + "/" + name,
                             concat_path("snapshots/remote/" + name), Format::Neocopy);
    if (!done) return done;
  }
  log().info("Finished upgrading remote snapshots");
  return {};
}

Outcome rename_dir(const char* from, const char* to) {
  if (std::rename(from, to) != 0) {
    // Saved before the strings below are built, because their allocations may change errno.
    int err = errno;
    // The helper puts quotes around the path it is given, so the inner quotes complete the text as
    // 'data' to 'olddata'.
    return Fail(diskstore::os_failure("rename", std::string(from) + "' to '" + to, err).text);
  }
  return {};
}

// Refuses while the pid file is there; a dangling link or an unreadable entry counts as there.
Outcome check_no_server(const std::string& pid_file) {
  std::error_code ec;
  if (fs::symlink_status(pid_file, ec).type() == fs::file_type::not_found) return {};
  return Fail("Found '" + pid_file +
              "' in the working directory: a server may be using the data directory. Stop the "
              "server (or remove the file if no server runs here) and try again");
}

Outcome run(const std::string& from, const std::string& pid_file) {
  Format format;
  if (from == "elstore") {
    format = Format::Elstore;
  } else if (from == "neocopy") {
    format = Format::Neocopy;
  } else {
    return Fail("Unknown format");
  }
  if (auto free = check_no_server(pid_file); !free) return free;
  const std::string new_remote = concat_path("snapshots/remote");
  // Done before the first conversion because writing a file does not create its parent directory.
  // Asking for the deepest directory covers "newdata" and "newdata/snapshots" too.
  if (int err = diskstore::create_dir_all(diskstore::posix_fs(), new_remote, 0777)) {
    return Fail(diskstore::os_failure("create", new_remote, err).text);
  }

  log().info("Upgrading data file");
  if (auto done = upgrade_file(DATA_FILE, concat_path("data.bin"), format); !done) {
    return Fail("Failed to upgrade data.bin file with error: " + done.error());
  }
  log().info("Finished upgrading data file");

  if (format == Format::Neocopy) {
    if (auto done = upgrade_local_snapshots(); !done) return done;
    if (auto done = upgrade_remote_snapshots(); !done) return done;
  }

  log().info("All files were upgraded. Updating directories");
  // The old tree must move first to free the name "data". If "olddata" already holds files, this
  // rename fails and "data" stays where it is.
  if (auto done = rename_dir(DATA_DIR, OLD_DIR); !done) return done;
  log().info("Moved old data into folder 'olddata'");
  if (auto done = rename_dir(NEW_DIR, DATA_DIR); !done) return done;
  log().info("Successfully finished upgrade");
  return {};
}

}  // namespace

std::string concat_path(const std::string& relative) {
  // For example "data.bin" gives "newdata/data.bin", while "/abs/x" comes back unchanged.
  if (relative.starts_with('/')) return relative;
  return std::string(NEW_DIR) + "/" + relative;
}

std::expected<void, std::string> upgrade_file(const std::string& source, const std::string& target,
                                              Format format) {
  log().info("Upgrading file: {}", source);
  auto bytes = diskstore::posix_fs().read_file(source);
  if (!bytes) return Fail(diskstore::os_failure("read", source, bytes.error()).text);
  // Both decoders give the same result type, so the steps below do not depend on the format. The
  // target is opened only after decoding succeeds, so an unreadable or malformed source leaves an
  // existing target as it was.
  auto table = format == Format::Elstore ? decode_elstore(*bytes) : decode_neocopy(*bytes);
  if (!table) return Fail("Failed to decode '" + source + "': " + table.error());
  log().info("Writing upgraded file to {}", target);
  auto written = diskstore::write_to_disk(target, **table);
  if (!written) return Fail(std::move(written.error().text));
  return {};
}

int upgrade(const std::string& from, const std::string& pid_file) {
  // Answered before run, which does not know this name and would report it as an unknown format;
  // the pid file is therefore not looked at.
  if (from == "sparrowlock") {
    log().info("No file upgrades required");
    return 0;
  }
  if (auto done = run(from, pid_file); !done) {
    logging::get("kord::config").error("Dataset upgrade failed with error: {}", done.error());
    return 1;
  }
  return 0;
}

}  // namespace kord::compat
