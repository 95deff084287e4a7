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
  std::uint64_t number = 0;
  std::vector<char> bytes;
  std::uint64_t base = 0;
  std::size_t good_end = 0;     // where the whole records read one after the other end
  bool clean_end = false;       // nothing after good_end but zeros, the space written ahead
  bool whole_after = false;     // a whole frame lies somewhere past good_end
  bool marked = false;          // the segment holds a synced marker (see segments.h)
  std::uint64_t synced = 0;     // the largest offset a marker claims was synced
  std::vector<Record> records;  // the table's changes; markers left out

  bool holds_records() const { return !records.empty() || whole_after; }
};

std::string untrusted(const std::string& path, std::size_t offset, std::string_view what) {
  return fmt::format("The write log cannot be trusted: {} in '{}' at offset {}", what, path,
                     offset);
}

// A marker at `offset` is written after the sync it reports, so it never claims more than
// the bytes before it. One that does was not written by the log (the bytes of a stored value
// can look like a whole frame), and it must not make a torn tail look synced.
void note_marker(Segment& seg, const Record& r, std::size_t offset) {
  if (r.synced_to > offset) return;
  seg.marked = true;
  seg.synced = std::max(seg.synced, r.synced_to);
}

// Looks for whole frames anywhere past the first bad one, byte by byte: a damaged length
// gives no way to find the next record's start.
void search_past(Segment& seg, std::span<const char> all) {
  std::size_t pos = seg.good_end + 1;
  while (pos + FRAME_HEADER + PAYLOAD_MIN <= all.size()) {
    auto here = decode(all.subspan(pos));
    if (here.status != Decoded::Whole) {
      ++pos;
      continue;
    }
    seg.whole_after = true;
    if (here.record.kind == Kind::Synced) note_marker(seg, here.record, pos);
    pos += here.size;
  }
}

// Splits a segment into its records and notes what lies after them; an error when even its
// header is bad.
std::expected<void, std::string> scan(Segment& seg) {
  auto base = parse_header(seg.bytes);
  if (!base) return Fail(untrusted(segment_path(seg.number), 0, "no valid segment header"));
  seg.base = *base;
  std::span<const char> all(seg.bytes);
  std::size_t pos = SEGMENT_HEADER;
  while (pos < all.size()) {
    auto here = decode(all.subspan(pos));
    if (here.status != Decoded::Whole) break;
    if (here.record.kind == Kind::Synced) {
      note_marker(seg, here.record, pos);
    } else {
      seg.records.push_back(here.record);
    }
    pos += here.size;
  }
  seg.good_end = pos;
  seg.clean_end = std::all_of(all.begin() + static_cast<std::ptrdiff_t>(pos), all.end(),
                              [](char c) { return c == '\0'; });
  if (!seg.clean_end) search_past(seg, all);
  return {};
}

// What to do with a segment whose records stop before its end: nothing (an error) when the
// log cannot be trusted, else cut it at good_end.
//   - With markers, the bytes below the largest synced offset were on stable storage: damage
//     there is real. At or past it the bytes were never synced, so nothing there was
//     answered in `always` mode: a crash can leave a hole of zeros there before pages that
//     did reach the disk, and it is all a torn tail.
//   - Without markers (a segment written before segments began with one) only a damaged end
//     with no whole frame after it is a torn tail.
//   - Only the newest segment that holds records can be torn: older ones were synced before
//     the roll-over.
std::expected<void, std::string> judge_tail(const Segment& seg, bool later_hold_records) {
  const std::string path = segment_path(seg.number);
  const bool damaged = seg.marked ? seg.good_end < seg.synced : seg.whole_after;
  if (damaged) return Fail(untrusted(path, seg.good_end, "a damaged record before whole ones"));
  if (later_hold_records) {
    return Fail(untrusted(path, seg.good_end, "a damaged record in an older segment"));
  }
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
    case Kind::Synced:
    case Kind::Void:
      break;  // changes nothing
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

  std::vector<Segment> segments;
  for (std::uint64_t n : *numbers) {
    auto bytes = fs.read_file(segment_path(n));
    if (!bytes) return Fail(diskstore::os_failure("read", segment_path(n), bytes.error()).text);
    Segment& seg = segments.emplace_back();
    seg.number = n;
    seg.bytes = std::move(*bytes);
    if (auto scanned = scan(seg); !scanned) return Fail(scanned.error());
  }
  std::vector<bool> later_hold_records(segments.size(), false);
  for (std::size_t i = segments.size() - 1; i > 0; --i) {
    later_hold_records[i - 1] = later_hold_records[i] || segments[i].holds_records();
  }
  std::vector<const Segment*> to_cut;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].clean_end) continue;
    if (auto judged = judge_tail(segments[i], later_hold_records[i]); !judged) {
      return Fail(judged.error());
    }
    to_cut.push_back(&segments[i]);
  }
  // Only now, with every segment found sound, is anything changed.
  for (const Segment* seg : to_cut) {
    log().warn("Cut off a torn record at the end of '{}' at offset {}", segment_path(seg->number),
               seg->good_end);
    if (auto cut = cut_segment(fs, seg->number, seg->good_end); !cut) {
      return Fail(cut.error().text);
    }
  }

  const std::uint64_t covered = segments.front().base;
  std::vector<const Record*> order;
  out.next_seq = std::max<std::uint64_t>(out.next_seq, covered);
  for (const Segment& seg : segments) {
    out.next_seq = std::max(out.next_seq, seg.base);
    for (const Record& r : seg.records) {
      out.next_seq = std::max(out.next_seq, r.seq + 1);
      if (r.seq >= covered) order.push_back(&r);
    }
  }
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
