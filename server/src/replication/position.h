#pragma once
// What a replica knows of its place in the primary's stream, and the file that keeps it with
// the replica's saved data.
//
// ReplicaPosition is shared by the follower (which applies records) and the saves: a save
// claims the position noted before it read the table. Replaying the records after that
// position over the saved data gives the primary's table, because every record is a whole put,
// del or clear and the data holds everything applied up to the position. While a full copy's
// catch-up has not yet passed the image's end, the table is only right together with records
// older than the ones it holds, so no position is claimed; after a restart such a replica takes
// a full copy.
//
// The file (REPLICA_POSITION_FILE, written after the data file by each save, by a temporary
// file, fsync and rename) is text: "kord replica position v1\nhistory H\napplied A\n", then
// "term T\n" when the term is not 0 (a file without it is at term 0).
//
// `term` is the term the record at `applied` was written in (see stream.h): a new primary
// resumes a replica only when its own record there is of the same term.
//
// Thread-safety: ReplicaPosition may be used from any thread.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace kord::replication {

inline constexpr const char* REPLICA_POSITION_FILE = "./data/replica.pos";

struct SavedPosition {
  std::uint64_t history = 0;
  std::uint64_t applied = 0;
  std::uint64_t term = 0;
  bool operator==(const SavedPosition&) const = default;
};

class ReplicaPosition {
 public:
  explicit ReplicaPosition(std::optional<SavedPosition> start);

  SavedPosition current() const;
  // A full copy of `history` was swapped in: records from `image_seq` on follow, and the table
  // is exact once the ones below `image_end` are applied. The image is taken to be at `term`
  // (the primary's).
  void swapped_in(std::uint64_t history, std::uint64_t image_seq, std::uint64_t image_end,
                  std::uint64_t term = 0);
  void applied(std::uint64_t seq);
  void applied(std::uint64_t seq, std::uint64_t term);
  // The table is exactly at `pos` (a primary that steps down and follows another).
  void set(const SavedPosition& pos);
  // The replica holds no position any more: it takes a full copy.
  void forget();
  // What a save that starts now may claim.
  std::optional<SavedPosition> claim() const;

 private:
  mutable std::mutex mu_;
  SavedPosition pos_;           // guarded by mu_
  std::uint64_t exact_from_;   // guarded by mu_: applied + 1 must reach it for a claim
};

// The error is a text for a warning; a missing file is no error (empty).
std::expected<std::optional<SavedPosition>, std::string> read_position(
    const std::string& path = REPLICA_POSITION_FILE);
// `pos` empty removes the file.
std::expected<void, std::string> write_position(const std::optional<SavedPosition>& pos,
                                                const std::string& path = REPLICA_POSITION_FILE);
// The text form (exposed for tests); empty for text that is not one.
std::string position_text(const SavedPosition& pos);
std::optional<SavedPosition> parse_position(std::string_view text);

}  // namespace kord::replication
