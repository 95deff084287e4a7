#pragma once
// Replaying the write log over the table loaded from the data file, once at start-up.
//
// Every segment is read and checked before anything is changed:
//   - a record that ends past the end of its file, or a damaged last record (a crash in the
//     middle of an append), is a torn tail: the file is cut there, with a warning naming the
//     file and the offset; zeros after the last record are the space the log writes ahead of
//     its records and are left alone;
//   - a damaged record followed by a whole one, or a segment without a valid header, means the
//     log cannot be trusted: nothing is changed and the error names the file and the offset.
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
