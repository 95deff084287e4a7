/*
 * Rebuilds the table's latest state from the segment files in passes that go from reading to
 * changing. Each file is loaded and split into records by scan, then torn ends are cut from the
 * files, and last the records of all segments are merged by sequence number and applied. The
 * passes share one vector of segments, which owns the bytes and records that later passes point
 * into. Every step that can return an error comes before the first change to the table.
 */
#include "writelog/replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <vector>

#include "diskstore/disk_error.h"
#include "logging/log.h"
#include "writelog/record.h"
#include "writelog/segments.h"

namespace kord::writelog {
namespace {

using Fail = std::unexpected<std::string>;

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::writelog");
  return logger;
}

struct Segment {
  std::uint64_t number;
  std::vector<char> bytes;
  std::uint64_t base = 0;
  std::size_t good_end = 0;  // where the whole records end; a torn tail follows when < size
  // Also true when nothing at all follows good_end, since the test for zeros passes on an empty
  // range.
  bool zero_tail = false;    // only zeros after good_end: space written ahead, not a torn record
  std::vector<Record> records;
};

std::string untrusted(const std::string& path, std::size_t offset, std::string_view what) {
  return fmt::format("The write log cannot be trusted: {} in '{}' at offset {}", what, path,
                     offset);
}

// Splits a segment into its records; an error when it cannot be trusted.
std::expected<void, std::string> scan(Segment& seg) {
  const std::string path = segment_path(seg.number);
  auto base = parse_header(seg.bytes);
  if (!base) return Fail(untrusted(path, 0, "no valid segment header"));
  seg.base = *base;
  std::span<const char> all(seg.bytes);
  // parse_header has already refused anything shorter than the header, so this start is never past
  // the end.
  std::size_t pos = SEGMENT_HEADER;
  while (pos < all.size()) {
    auto here = decode(all.subspan(pos));
    if (here.status == Decoded::Whole) {
      seg.records.push_back(here.record);
      pos += here.size;
      continue;
    }
    // What follows the damage decides: if a whole record decodes right after the damaged one's
    // size, this was no interrupted last append, and cutting here would lose good records.
    if (here.status == Decoded::Damaged && pos + here.size < all.size() &&
        decode(all.subspan(pos + here.size)).status == Decoded::Whole) {
      return Fail(untrusted(path, pos, "a damaged record before whole ones"));
    }
    break;  // a torn tail from here on, or the zeros the log writes ahead of its records
  }
  seg.good_end = pos;
  seg.zero_tail = std::all_of(all.begin() + static_cast<std::ptrdiff_t>(pos), all.end(),
                              [](char c) { return c == '\0'; });
  return {};
}

void apply(coredb::Coremap& table, const Record& r) {
  switch (r.kind) {
    case Kind::Put:
      table.insert(coredb::Data(r.key), coredb::Data(r.value));
      break;
    case Kind::Del:
      table.remove(r.key);
      break;
    case Kind::Clear:
      table.clear();
      break;
  }
}

}  // namespace

std::expected<ReplayOutcome, std::string> replay(coredb::Coremap& table,
                                                 diskstore::FileSystem& fs) {
  const auto started = std::chrono::steady_clock::now();
  auto numbers = list_segments(fs);
  if (!numbers) return Fail(numbers.error().text);
  ReplayOutcome out;
  if (numbers->empty()) return out;

  // All segments are held in memory together, because a bad one found last must still leave the
  // earlier files uncut.
  std::vector<Segment> segments;
  for (std::uint64_t n : *numbers) {
    auto bytes = fs.read_file(segment_path(n));
    if (!bytes) return Fail(diskstore::os_failure("read", segment_path(n), bytes.error()).text);
    segments.push_back(Segment{n, std::move(*bytes), 0, 0, false, {}});
    if (auto scanned = scan(segments.back()); !scanned) return Fail(scanned.error());
  }
  // Only now, with every segment found sound, is anything changed.
  for (const Segment& seg : segments) {
    if (seg.good_end == seg.bytes.size() || seg.zero_tail) continue;
    log().warn("Cut off a torn record at the end of '{}' at offset {}", segment_path(seg.number),
               seg.good_end);
    if (auto cut = cut_segment(fs, seg.number, seg.good_end); !cut) return Fail(cut.error().text);
  }

  // The list is ascending, so the front segment is the oldest. With bases 10 and 20 and records 9,
  // 10, 12 and 13, record 9 is skipped and three are applied.
  const std::uint64_t covered = segments.front().base;
  // Points into the segments' record vectors, which must not grow or move from here on.
  std::vector<const Record*> order;
  out.next_seq = std::max<std::uint64_t>(out.next_seq, covered);
  for (const Segment& seg : segments) {
    // Bases count as well as records, skipped ones included: with bases 10 and 20 and a highest
    // record of 13, the next number is 20, not 14.
    out.next_seq = std::max(out.next_seq, seg.base);
    for (const Record& r : seg.records) {
      out.next_seq = std::max(out.next_seq, r.seq + 1);
      if (r.seq >= covered) order.push_back(&r);
    }
  }
  // Sorted across segments, since a record may sit in the file after one with a higher number, and
  // a Clear applied out of turn would wipe later writes.
  std::sort(order.begin(), order.end(),
            [](const Record* a, const Record* b) { return a->seq < b->seq; });
  for (const Record* r : order) apply(table, *r);

  out.segments = segments.size();
  out.records = order.size();
  out.next_segment = segments.back().number + 1;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  log().info("Replayed the write log: {} segments, {} records in {} ms", out.segments, out.records,
             ms);
  return out;
}

}  // namespace kord::writelog
