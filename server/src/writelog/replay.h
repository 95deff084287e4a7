#pragma once
// Replaying the write log over the table loaded from the data file, once at start-up.
//
// Every segment is read and checked before anything is changed. Where its records stop before
// its end (zeros after the last record are the space the log writes ahead of its records and
// are left alone), the rest of the segment is searched for whole frames, and then:
//   - in a segment with synced markers (record.h), damage below the largest offset they claim
//     was synced means the log cannot be trusted; at or past it, the bytes were never synced
//     (a crash in the middle of a write, perhaps with a lost page before pages that made it)
//     and are a torn tail, even with whole records after them;
//   - in a segment without markers (written by an older server), damage with a whole frame
//     anywhere after it cannot be trusted; damage with none is a torn tail;
//   - a torn tail may only end the newest segment holding records: an older segment was
//     synced whole before the next began, so damage at its end cannot be trusted either;
//   - a torn tail is cut off, with a warning naming the file and the offset; a log that cannot
//     be trusted changes nothing, and the error names the file and the offset.
// Then the records numbered at or above the oldest segment's base (older ones are in the data
// file already) are applied in the order of their sequence numbers, which is the order in
// which they took effect. Logged at info (target kord::writelog): segments, records, time.
//
// Not thread-safe: run it before the table is served.

#include <cstdint>
#include <expected>
#include <string>

#include "coredb/htable.h"
#include "diskstore/fs.h"

namespace kord::writelog {

struct ReplayOutcome {
  std::size_t segments = 0;        // segment files found
  std::size_t records = 0;         // records applied
  std::uint64_t next_seq = 1;      // first sequence number free for new records
  std::uint64_t next_segment = 1;  // first segment number free
};

std::expected<ReplayOutcome, std::string> replay(coredb::Coremap& table,
                                                 diskstore::FileSystem& fs = diskstore::posix_fs());

}  // namespace kord::writelog
