#pragma once
// SegmentSource: a primary's write-log segments read as a source of records, for a replica
// whose next record the backlog dropped but the log still holds (segments stay until a save
// covers them; see writelog/writelog.h).
//
// Within a segment, records are in no particular order inside one flush round (the log's
// stripes), and a record drawn just before a roll-over may land in the next segment; a record
// numbered at or above a segment's base is always in that segment or a later one. So the
// reader starts in the last segment whose base is at or below the first record wanted, keeps
// the records it meets ahead of the next one wanted, and hands them out in sequence order.
//
// It reads the files in pieces with plain reads and holds no lock, while the log appends to
// the newest segment: bytes at its end that are not a whole record yet (a write under way, or
// the zeros the log writes ahead) are read again at the next call. A segment deleted under it
// (a save covered it) is read to its end through the descriptor already open.
//
// Only the segments of a log that numbers this run's writes may be read: a passive log's
// segments hold another line of numbers.
//
// Not thread-safe: one per sender session.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kord::replication {

class SegmentSource {
 public:
  SegmentSource() = default;
  ~SegmentSource();
  SegmentSource(const SegmentSource&) = delete;
  SegmentSource& operator=(const SegmentSource&) = delete;

  // True when the segments give every record from `from` on: the oldest one's base is at or
  // below it (reads the segments' headers).
  static bool covers(std::uint64_t from);

  enum class Read {
    Copied,   // records were appended to `out`; `from` moved past them
    Nothing,  // the record `from` is not on disk (yet): read again later
    Gone,     // it never will be here: its segment is gone, or too much lies past a gap
  };
  // Appends whole records (write-log frames) from `from` on to `out`, in order, stopping after
  // about `max_bytes` (at least one record).
  Read read(std::uint64_t& from, std::vector<char>& out, std::size_t max_bytes);

 private:
  enum class Pull { More, End, Failed };
  bool open_first(std::uint64_t from);
  bool open_segment(std::size_t index);
  // Reads on in the open segment and keeps the records at or above `from`.
  Pull pull(std::uint64_t from);
  // The index of the segment after the open one, listing them again when needed.
  std::optional<std::size_t> newer_segment();
  void close();

  std::vector<std::uint64_t> numbers_;  // the segments known, ascending
  std::size_t index_ = 0;               // of the open one in numbers_
  int fd_ = -1;
  std::uint64_t offset_ = 0;  // in the open segment: where buf_ begins
  std::vector<char> buf_;     // bytes read from offset_ on, not yet taken as records
  std::map<std::uint64_t, std::vector<char>> ahead_;  // records past the next one wanted
  std::size_t ahead_bytes_ = 0;
  bool started_ = false;
};

}  // namespace kord::replication
