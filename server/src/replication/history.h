#pragma once
// A primary's history: the line of sequence numbers its replicas' positions belong to (see
// stream.h), and the file that carries it from one run of the primary to the next.
//
// A replica may resume only where every number it holds names the same change on the primary.
// Within one run that holds by construction. Across a restart it holds only when
//   - the run before stopped cleanly: its final save holds every change it numbered, and it
//     streamed nothing past them (the senders end before the final save);
//   - this run numbers on from exactly where that one stopped (the write log continues the
//     count), over exactly the data that final save wrote (same key count, no snapshot
//     restored in between).
// After a crash the primary may have streamed records that its write log never kept (the last
// moment under `everysec`), and would hand their numbers to other changes: a replica holding
// them could not be told from one that is merely behind. Without a write log the numbers start
// again at 1. Such starts begin a new history, and every replica takes a full copy.
//
// The file (HISTORY_FILE, replaced whole: see small_file.h) is text:
//   "kord history v1\nhistory H\n", and after a clean stop also "next N\nkeys K\n"
// (the first number not drawn, and the keys the final save wrote). A primary rewrites it at
// every start without the clean-stop lines, before it takes any write, so that a crash of this
// run can never pass for a clean stop; any other start removes it (a table changed by a
// replica or a server without replication is no longer the one the history describes).
//
// Thread-safety: plain functions and values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kord::replication {

inline constexpr const char* HISTORY_FILE = "./data/history";

struct CleanStop {
  std::uint64_t next_seq = 0;  // the first number not drawn
  std::uint64_t keys = 0;      // in the table the final save wrote
  bool operator==(const CleanStop&) const = default;
};

struct HistoryRecord {
  std::uint64_t history = 0;
  std::optional<CleanStop> clean;  // set by a clean stop only
  bool operator==(const HistoryRecord&) const = default;
};

// The text form (exposed for tests); parse is empty for text that is not one.
std::string history_text(const HistoryRecord& record);
std::optional<HistoryRecord> parse_history(std::string_view text);

// A missing file is no error (empty); the error is a text for a warning.
std::expected<std::optional<HistoryRecord>, std::string> read_history(
    const std::string& path = HISTORY_FILE);
// `record` empty removes the file.
std::expected<void, std::string> write_history(const std::optional<HistoryRecord>& record,
                                               const std::string& path = HISTORY_FILE);

// The number this run's write log goes on from when it finds no segments: where the clean
// stop before it ended, else 1.
std::uint64_t numbering_from(const std::optional<HistoryRecord>& prior);

// What a starting primary knows of its table and its numbers.
struct StartFacts {
  bool restoring = false;      // the table comes from a snapshot restore
  bool logged = false;         // a write log numbers the writes (it keeps them across a crash)
  std::uint64_t next_seq = 1;  // the first number this run draws
  std::uint64_t keys = 0;      // in the table as loaded
};

// Whether a starting primary goes on with the history of the run before it; `reason` says why
// not, for the log.
struct HistoryChoice {
  bool keep = false;
  std::string reason;
};
HistoryChoice choose_history(const std::optional<HistoryRecord>& prior, const StartFacts& now);

// A new history id: random, never 0 (which a replica without a position sends).
std::uint64_t new_history_id();

}  // namespace kord::replication
