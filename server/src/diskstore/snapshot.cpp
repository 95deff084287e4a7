/*
 * Writes snapshots of the table into one directory and limits how many are kept. create makes that
 * directory or, if it exists, fills the queue snaps_ from the files in it; mksnap then names a
 * file by the clock, lets admit update the queue, writes the file and deletes the ones admit
 * pushed out. Eviction takes from the front of the queue, so its order decides which snapshots go
 * first. Unknown directories and names that do not match the pattern make create fail.
 */
#include "diskstore/snapshot.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "diskstore/disk_error.h"
#include "diskstore/snapshot_file.h"
#include "diskstore/snapshot_name.h"
#include "logging/log.h"

namespace kord::diskstore {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::diskstore::snapshot");
  return logger;
}

SnapengineError io_error(int err) { return {SnapengineError::Kind::IoError, os_text(err)}; }
SnapengineError engine_error(const char* message) {
  return {SnapengineError::Kind::EngineError, message};
}

// The local snapshots found in SNAP_DIR, sorted by name.
std::expected<std::deque<std::string>, SnapengineError> list_snapshots() {
  // The error_code overloads report failures through `ec`, where the plain ones would throw.
  std::error_code ec;
  fs::directory_iterator it(SNAP_DIR, ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  std::vector<std::string> names;
  // When increment fails it sets `ec` and turns the iterator into the end iterator. The loop then
  // stops as if finished, so `ec` has to be checked after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    // Ours whatever it is; if it cannot be written, each snapshot says so in its log line.
    if (name == SNAP_TEMP_NAME) continue;
    std::error_code type_ec;
    // Follows symbolic links, so a link to a directory counts as a directory.
    if (entry.is_directory(type_ec)) {
      // Paths are compared as text, without a look at the file system, so SNAP_REMOTE_DIR must be
      // spelled as SNAP_DIR plus one name to match here.
      if (entry.path() == SNAP_REMOTE_DIR) continue;
      return std::unexpected(engine_error(UNRECOGNIZED_FILES));
    }
    // Names that are not UTF-8, or empty, never match the pattern.
    if (!matches_snap_pattern(name)) return std::unexpected(engine_error(INVALID_NAMES));
    names.push_back(std::move(name));
  }
  if (ec) return std::unexpected(io_error(ec.value()));
  // Directory order is unspecified, and admit evicts from the front, so sorting is what fixes
  // which of the found snapshots goes first.
  std::sort(names.begin(), names.end());
  std::deque<std::string> paths;
  // Joined the same way as in mksnap, because admit recognises a repeated snapshot by comparing
  // whole path strings.
  for (const auto& name : names) paths.push_back(std::string(SNAP_DIR) + "/" + name);
  return paths;
}

}  // namespace

// The detail follows with no separator, so a space before an engine message has to come from the
// message itself.
std::string SnapengineError::display() const {
  if (kind == Kind::IoError) return "Snapshot engine IOError:" + detail;
  return "Snapshot engine error" + detail;
}

std::time_t SnapshotEngine::system_clock() { return std::time(nullptr); }

// In this function `fs` is the parameter and hides the std::filesystem alias above.
std::expected<SnapshotEngine, SnapengineError> SnapshotEngine::create(std::uint64_t maxtop,
                                                                      coredb::CoreDB dbref,
                                                                      Clock clock, FileSystem& fs) {
  SnapshotEngine engine(maxtop, std::move(dbref), std::move(clock), fs);
  // One mkdir makes one level, so the parent must exist already. Success means the directory is
  // new and has nothing to scan; only EEXIST leads to the scan.
  int err = fs.mkdir(SNAP_DIR, 0777);
  if (err == 0) return engine;
  if (err != EEXIST) return std::unexpected(io_error(err));
  auto found = list_snapshots();
  if (!found) return std::unexpected(std::move(found.error()));
  engine.snaps_ = std::move(*found);
  return engine;
}

// Updates the queue for a snapshot about to be written and returns the paths whose files should
// go. With a limit of 3 and a, b, c queued, admitting d evicts a and leaves b, c, d; admitting b
// instead evicts nothing and leaves a, c, b.
std::deque<std::string> SnapshotEngine::admit(const std::string& path) {
  // The same name means the same file: it is about to be replaced and becomes the newest.
  std::erase(snaps_, path);
  std::deque<std::string> evicted;
  if (!dontpop_) {
    // Uses >= because the new path is added afterwards. The empty check ends the loop for a limit
    // of 0, where the size test alone would stay true and front() would be called on an empty
    // queue.
    while (!snaps_.empty() && snaps_.size() >= maxtop_) {
      evicted.push_back(std::move(snaps_.front()));
      snaps_.pop_front();
    }
  }
  snaps_.push_back(path);
  return evicted;
}

// Returns true only if the new snapshot was written and each evicted file is gone. Calling it
// without a snapshot state aborts the process, so callers must know that snapshots are enabled.
bool SnapshotEngine::mksnap() {
  coredb::SnapshotState* state = dbref_.snapshot_state();
  if (state == nullptr) {
    std::fputs("kord: mksnap called while snapshots are disabled\n", stderr);
    std::abort();
  }
  const std::string path = std::string(SNAP_DIR) + "/" + snapshot_name_at(clock_());
  const std::deque<std::string> evicted = admit(path);

  log().trace("Snapshotting was initiated");
  log().trace("Acquired a lock on the snapshot service");
  // Held through the write and the removals; on the early returns the destructor releases it.
  std::unique_lock lock(state->lock);
  auto written =
      write_snapshot_file(path, std::string(SNAP_DIR) + "/" + SNAP_TEMP_NAME, dbref_.table(), *fs_);
  if (!written) {
    log().error("Snapshotting failed with error: '{}'", written.error().text);
    log().error("Snapshot '{}' was not created", path);
    log().trace("Released lock on the snapshot service");
    return false;
  }
  log().info("Successfully created snapshot");
  log().info("Snapshot written to '{}'", path);

  bool all_removed = true;
  // Old files are deleted only after the new one was written, so a failed write costs no existing
  // snapshot. A failed removal does not stop the others but makes the result false.
  for (const std::string& old : evicted) {
    int err = ::unlink(old.c_str()) == 0 ? 0 : errno;
    // ENOENT counts as success, since a file that somebody already removed is in the state wanted.
    if (err == 0 || err == ENOENT) {
      log().info("Successfully removed old snapshot");
      log().info("Removed old snapshot '{}'", old);
    } else {
      log().error("Failed to delete snapshot '{}' with error '{}'", old, os_text(err));
      all_removed = false;
    }
  }
  if (!all_removed) {
    log().trace("Released lock on the snapshot service");
    return false;
  }
  lock.unlock();
  log().trace("Released lock on snapshot service");
  return true;
}

}  // namespace kord::diskstore
