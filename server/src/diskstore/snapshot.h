#pragma once
// SnapshotEngine: takes local snapshots (whole-table files named by their UTC second in
// data/snapshots) and rotates them so that only the newest `maxtop` remain.
//
// An engine is built from the directory as it is (`create`), then remembers every snapshot it
// makes; it is not shared between threads (the service owns one, each MKSNAP builds its own).
// All local snapshots, whichever engine takes them, are serialised by the snapshot lock of
// the database handle, held for the whole write-and-delete step.
//
// Rotation rules:
//  - existing snapshots enter the list sorted by name, which is oldest first;
//  - a list that already holds more than `maxtop` paths is trimmed to `maxtop` at the next
//    snapshot, oldest first, one log line per removed file;
//  - `maxtop` 0 never deletes anything;
//  - a snapshot taken in the same second as an earlier one has the same name: it replaces
//    that file and its entry moves to the end of the list, so the file just written is never
//    deleted and no path is listed twice;
//  - an old snapshot that is already gone (removed by another engine) counts as removed.
//
// Snapshot files are written crash-safely (see snapshot_file.h) through SNAP_TEMP_NAME, which
// the listing skips. Log lines go to "kord::diskstore::snapshot".

#include <cstdint>
#include <ctime>
#include <deque>
#include <expected>
#include <functional>
#include <string>

#include "coredb/coredb.h"
#include "diskstore/fs.h"

namespace kord::diskstore {

// The local snapshot directory, and the remote one inside it (which the engine leaves alone).
inline constexpr const char* SNAP_DIR = "data/snapshots";
inline constexpr const char* SNAP_REMOTE_DIR = "data/snapshots/remote";
// The temporary file of local snapshots, in SNAP_DIR. One name serves because the snapshot
// lock serialises every writer; a leftover from a crash is overwritten by the next snapshot.
inline constexpr const char* SNAP_TEMP_NAME = ".snapshot.partial";

inline constexpr const char* UNRECOGNIZED_FILES =
    "The snapshot directory contains unrecognized files/directories";
inline constexpr const char* INVALID_NAMES =
    "The snapshot file names have invalid characters. This should not happen! Please report an "
    "error";

struct SnapengineError {
  enum class Kind { IoError, EngineError };
  Kind kind;
  std::string detail;  // the operating system's text (IoError) or a fixed message
  // "Snapshot engine IOError:<os text>" or "Snapshot engine error<message>".
  std::string display() const;
};

class SnapshotEngine {
 public:
  // Seconds since the epoch; the name of a new snapshot is taken from it.
  using Clock = std::function<std::time_t()>;
  static std::time_t system_clock();

  // Creates SNAP_DIR (one level, 0777 less the umask; starting empty when it was created) or
  // lists it: SNAP_REMOTE_DIR and SNAP_TEMP_NAME are skipped, any other directory is an
  // EngineError UNRECOGNIZED_FILES, a file whose name does not match SNAP_MATCH an EngineError
  // INVALID_NAMES; mkdir (other than "exists") and listing failures are IoErrors.
  static std::expected<SnapshotEngine, SnapengineError> create(std::uint64_t maxtop,
                                                               coredb::CoreDB dbref,
                                                               Clock clock = system_clock,
                                                               FileSystem& fs = posix_fs());

  // Takes one local snapshot and rotates. Blocking (file writes, and the snapshot lock, which
  // it waits for): run it on the blocking pool. True when the snapshot was written and every
  // old one chosen for deletion is gone; false otherwise (the reason is logged). The list is
  // updated before the write, so a failed write still counts the new path and no longer the
  // evicted ones. Precondition: snapshots are enabled in the handle.
  bool mksnap();

  // The known local snapshots, oldest first (the order of deletion).
  const std::deque<std::string>& snaps() const { return snaps_; }

 private:
  SnapshotEngine(std::uint64_t maxtop, coredb::CoreDB dbref, Clock clock, FileSystem& fs)
      : maxtop_(maxtop),
        dontpop_(maxtop == 0),
        dbref_(std::move(dbref)),
        clock_(std::move(clock)),
        fs_(&fs) {}

  // Appends `path` as the newest snapshot; returns the paths to delete, oldest first.
  std::deque<std::string> admit(const std::string& path);

  std::deque<std::string> snaps_;
  std::uint64_t maxtop_;
  bool dontpop_;
  coredb::CoreDB dbref_;
  Clock clock_;
  FileSystem* fs_;
};

}  // namespace kord::diskstore
