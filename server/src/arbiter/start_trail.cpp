#include "arbiter/start_trail.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "diskstore/paths.h"
#include "logging/log.h"
#include "replication/history.h"
#include "replication/position.h"
#include "writelog/segments.h"
#include "writelog/startup.h"

namespace kord::arbiter {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::arbiter");
  return logger;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// The write logs moved aside, as paths like WRITELOG_ASIDE_PREFIX + time.
std::set<std::string> asides_now() {
  const fs::path prefix = writelog::WRITELOG_ASIDE_PREFIX;
  const std::string start = prefix.filename().string();
  std::set<std::string> found;
  for (const auto& name : names_in(diskstore::DATA_DIR)) {
    if (name.starts_with(start)) found.insert((prefix.parent_path() / name).string());
  }
  return found;
}

// The small files replication keeps beside the data, each replaced whole through a temporary
// file: the replica's position and the primary's history.
std::vector<std::string> small_files() {
  const std::string position = replication::REPLICA_POSITION_FILE;
  const std::string history = replication::HISTORY_FILE;
  return {position, position + ".tmp", history, history + ".tmp"};
}

// Removes a file, or a directory when it is empty; true if something was removed.
bool remove_one(const std::string& path, std::vector<std::string>& removed) {
  std::error_code ec;
  if (!fs::remove(path, ec) || ec) return false;
  removed.push_back(path);
  return true;
}

}  // namespace

StartTrail StartTrail::note() {
  StartTrail trail;
  trail.data_dir_ = exists(diskstore::DATA_DIR);
  trail.snapshot_dir_ = exists(diskstore::DIR_SNAPSHOT);
  trail.remote_dir_ = exists(diskstore::DIR_REMOTE_SNAPSHOT);
  trail.writelog_dir_ = exists(writelog::WRITELOG_DIR);
  for (const auto& path : small_files()) {
    if (!exists(path)) trail.absent_files_.insert(path);
  }
  trail.writelog_entries_ = names_in(writelog::WRITELOG_DIR);
  trail.asides_ = asides_now();
  return trail;
}

StartTrail::StartTrail(StartTrail&& other) noexcept
    : active_(other.active_),
      data_dir_(other.data_dir_),
      snapshot_dir_(other.snapshot_dir_),
      remote_dir_(other.remote_dir_),
      writelog_dir_(other.writelog_dir_),
      absent_files_(std::move(other.absent_files_)),
      writelog_entries_(std::move(other.writelog_entries_)),
      asides_(std::move(other.asides_)) {
  other.active_ = false;
}

StartTrail::~StartTrail() {
  if (!active_) return;
  try {
    undo();
  } catch (const std::exception& e) {
    // Best effort: the start has failed already, and its own error is what matters.
    log().warn("Could not remove what the failed start created: {}", e.what());
  }
}

void StartTrail::undo() const {
  std::vector<std::string> removed;
  std::set<std::string> moved_aside;
  for (const auto& aside : asides_now()) {
    if (!asides_.contains(aside)) moved_aside.insert(aside);
  }
  // With the log moved aside, the log's directory and all in it are this start's.
  const std::string dir = writelog::WRITELOG_DIR;
  for (const auto& name : names_in(dir)) {
    if (moved_aside.empty() && writelog_entries_.contains(name)) continue;
    remove_one((fs::path(dir) / name).string(), removed);
  }
  for (const auto& path : absent_files_) remove_one(path, removed);
  if (moved_aside.size() == 1) {
    const std::string& aside = *moved_aside.begin();
    std::error_code ec;
    fs::remove(dir, ec);  // empty by now, or the move back fails and the log stays aside
    fs::rename(aside, dir, ec);
    if (ec) {
      log().warn("Could not move the write log back from '{}' to '{}': {}", aside, dir,
                 ec.message());
    } else {
      log().info("Moved the write log back from '{}' to '{}'", aside, dir);
    }
  }
  if (!writelog_dir_ && moved_aside.empty()) remove_one(dir, removed);
  if (!remote_dir_) remove_one(diskstore::DIR_REMOTE_SNAPSHOT, removed);
  if (!snapshot_dir_) remove_one(diskstore::DIR_SNAPSHOT, removed);
  if (!data_dir_) remove_one(diskstore::DATA_DIR, removed);
  if (removed.empty()) return;
  std::string list;
  for (const auto& path : removed) {
    if (!list.empty()) list += ", ";
    list += '\'';
    list += path;
    list += '\'';
  }
  log().info("The start failed: removed what it had created: {}", list);
}

}  // namespace kord::arbiter
