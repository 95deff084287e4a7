/*
 * Decides what becomes of the log left by an earlier run, then builds the log the server goes on
 * with. One branch renames the old directory away, the other replays it into the table. Either
 * leaves an outcome whose numbers form the start point. An error in any step is returned as text
 * and ends the start.
 */
#include "writelog/startup.h"

#include <algorithm>
#include <ctime>

#include "diskstore/disk_error.h"
#include "diskstore/paths.h"
#include "logging/log.h"
#include "writelog/replay.h"
#include "writelog/segments.h"

namespace kord::writelog {
namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::writelog");
  return logger;
}

// The result has 16 characters, so the buffer has room to spare, and it holds no colon or slash
// that would trouble a path.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::expected<void, std::string> move_aside(diskstore::FileSystem& fs) {
  auto segments = list_segments(fs);
  if (!segments) return std::unexpected(segments.error().text);
  // A missing directory lists as empty too, so the rename below is not tried on nothing.
  if (segments->empty()) return {};
  const std::string aside = WRITELOG_ASIDE_PREFIX + utc_stamp();
  if (int err = fs.rename(WRITELOG_DIR, aside)) {
    return std::unexpected(diskstore::os_failure("move the write log to", aside, err).text);
  }
  // Syncs the parent directory, since the rename changed its entries; until then a crash could
  // bring the old name back.
  if (int err = fs.fsync_dir(diskstore::DATA_DIR)) {
    return std::unexpected(diskstore::os_failure("fsync directory", diskstore::DATA_DIR, err).text);
  }
  log().warn(
      "Restoring a snapshot: the write log was written over other data and is not "
      "replayed; it was moved aside to '{}'",
      aside);
  return {};
}

}  // namespace

std::expected<std::shared_ptr<WriteLog>, std::string> start_writelog(
    coredb::Coremap& table, std::optional<SyncPolicy> policy, bool restoring,
    std::uint64_t first_seq, diskstore::FileSystem& fs) {
  ReplayOutcome from;
  if (restoring) {
    if (auto moved = move_aside(fs); !moved) return std::unexpected(moved.error());
  } else {
    auto replayed = replay(table, fs);
    if (!replayed) return std::unexpected(replayed.error());
    from = *replayed;
  }
  // Segments found carry their own numbers; only an empty log takes the caller's.
  const StartPoint start{from.segments == 0 ? std::max(from.next_seq, first_seq) : from.next_seq,
                         from.next_segment};
  // Comes after the move or replay because open() creates a segment in the same directory.
  if (policy) return WriteLog::open(*policy, start, fs);
  if (from.segments == 0) return std::shared_ptr<WriteLog>();
  log().warn("The write log is off: the replayed segments are deleted after the next save");
  return WriteLog::passive(start, fs);
}

}  // namespace kord::writelog
