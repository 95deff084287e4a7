#pragma once
// The write log's files: numbered segments in WRITELOG_DIR.
//
// A segment is named "segment-" + its number in 20 decimal digits + ".log", so names sort like
// their numbers. It opens with a 24-byte header (the magic "KORWLOG1", the u64 LE base
// sequence number, and the XXH3-64 of those 16 bytes), then holds records (record.h) back to
// back. The base is the first sequence number not yet drawn when the segment was started: a
// save that starts right after a roll-over covers every write numbered below the new
// segment's base.
//
// A segment is created under a temporary name, its header and a synced marker (record.h) that
// claims the header synced, then renamed into place and the directory synced, so a segment that
// exists always has a whole header, and one written by this server always has a marker that no
// crash can tear (replay reads a segment without one by the older rules). All file access goes
// through `fs`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "diskstore/disk_error.h"
#include "diskstore/fs.h"

namespace kord::writelog {

inline constexpr const char* WRITELOG_DIR = "./data/writelog";
inline constexpr std::size_t SEGMENT_HEADER = 24;

std::string segment_path(std::uint64_t number);

// The segment numbers in WRITELOG_DIR, ascending; other names are ignored. A missing
// directory has none.
std::expected<std::vector<std::uint64_t>, diskstore::DiskError> list_segments(
    diskstore::FileSystem& fs);

std::vector<char> segment_header(std::uint64_t base_seq);
std::size_t segment_start();
// The base of a header, or nothing when the bytes are no valid header.
std::optional<std::uint64_t> parse_header(const std::vector<char>& bytes);

// Creates WRITELOG_DIR when missing, then the segment (see above). Returns the descriptor, open
// for writing; the file holds the header and its marker, segment_start() bytes.
std::expected<int, diskstore::DiskError> create_segment(diskstore::FileSystem& fs,
                                                        std::uint64_t number,
                                                        std::uint64_t base_seq);

// Deletes every segment numbered below `number`, oldest first, then syncs the directory.
std::expected<void, diskstore::DiskError> delete_segments_below(diskstore::FileSystem& fs,
                                                                std::uint64_t number);

// Cuts the segment's file to `length` bytes and syncs it.
std::expected<void, diskstore::DiskError> cut_segment(diskstore::FileSystem& fs,
                                                      std::uint64_t number, std::uint64_t length);

}  // namespace kord::writelog
