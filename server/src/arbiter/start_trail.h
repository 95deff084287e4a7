#pragma once
// StartTrail: a start that fails leaves the data directory as it found it.
//
// Start-up creates things in the data directory before it binds the listeners and loads the
// TLS files: the data directories, a new write-log segment (and the log's directory), the
// replica's position file; a restore moves the write log aside. None of that can wait until
// after the binds cheaply (the replication listener and the write log need each other), so it
// is undone instead: note() records what exists before start-up first touches the directory,
// and unless keep() is called once the server is serving, the destructor removes
//   - every entry of the write log's directory that was not there (all of them when the log
//     was moved aside: the directory is then a new one),
//   - the replica's position file, the primary's history file and their temporary files when
//     they were not there,
//   - the write log moved aside, which goes back to its place,
//   - the directories that were not there, when they are empty again.
// Anything else, say a file an operator copied into the snapshots meanwhile, is left alone.
// Files that existed and were changed (a replica's position set to "none" by a restore, a torn
// log tail cut by the replay) stay as they are: both changes are safe to keep.
//
// Not thread-safe; used by start-up alone. All paths are relative to the working directory.

#include <set>
#include <string>

namespace kord::arbiter {

class StartTrail {
 public:
  static StartTrail note();

  StartTrail(StartTrail&& other) noexcept;
  StartTrail& operator=(StartTrail&&) = delete;
  ~StartTrail();

  // The start succeeded: what it made stays.
  void keep() { active_ = false; }

 private:
  StartTrail() = default;
  void undo() const;

  bool active_ = true;
  bool data_dir_ = false;
  bool snapshot_dir_ = false;
  bool remote_dir_ = false;
  bool writelog_dir_ = false;
  std::set<std::string> absent_files_;      // replication's small files that were not there
  std::set<std::string> writelog_entries_;  // names in the write log's directory
  std::set<std::string> asides_;            // write logs moved aside by earlier restores
};

}  // namespace kord::arbiter
