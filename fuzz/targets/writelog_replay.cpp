// Replaying the write log at start-up, on arbitrary segment contents.
//
// The first input byte chooses the layout:
//   - bit 1 set: the rest describes records, which the target frames properly behind a valid
//     segment header (see below), so their checksums hold and the checks on what a record
//     holds are reached; a record may then be damaged or cut on purpose;
//   - else the rest is the segment's bytes: with bit 0 set they follow a valid segment header,
//     otherwise they are the whole segment file, header included; with bit 2 set they are split
//     in two halves, the older and the newer of two segments (only the newer may end in a torn
//     record).
// Properties checked besides the sanitizers':
//   - a refusal names a segment file and changes no file;
//   - a replay that succeeds (cutting a torn tail if there is one) leaves a log that replays
//     again, with nothing more to cut, to the same table and the same count of records;
//   - a log of described records that all decode whole is never cut, and no more records are
//     applied than decode whole.
//
// A described record knows nothing of the kinds: it is a kind byte, a step to its sequence
// number, and up to three parts of the kind-specific body, each one of
//   0: n raw bytes;  1: n as a u64, then n raw bytes (a key);  2: the next 8 input bytes as a
//   u64;  3: n as a u64
// (n is the part's length byte), then a damage byte: 0 none, 1-127 inverts the frame's byte at
// that offset (modulo its size), 128-255 cuts the frame to (byte - 128) modulo its size bytes.
// Missing input bytes read as zeros.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "coredb/htable.h"
#include "logging/log.h"
#include "support/check.h"
#include "support/memory_fs.h"
#include "support/table_model.h"
#include "writelog/le64.h"
#include "writelog/record.h"
#include "writelog/replay.h"
#include "writelog/segments.h"

namespace {

namespace wl = kord::writelog;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ == size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  void append(std::vector<char>& out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(byte()));
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void append_u64(std::vector<char>& out, std::uint64_t v) {
  char le[8];
  wl::put_u64(le, v);
  out.insert(out.end(), le, le + 8);
}

struct Described {
  std::vector<char> file;
  std::size_t whole = 0;  // records that decode whole
  bool sound = true;      // every record decodes whole: none was damaged, cut or ill-formed
};

Described describe(Input in) {
  Described out{wl::segment_header(1)};
  std::uint64_t seq = 0;
  std::vector<char> payload;
  while (!in.empty()) {
    payload.assign(1, static_cast<char>(in.byte()));
    seq += static_cast<std::uint64_t>(static_cast<std::int8_t>(in.byte()));
    append_u64(payload, seq);
    const int parts = in.byte() % 4;
    for (int p = 0; p < parts; ++p) {
      const std::uint8_t tag = in.byte();
      const std::uint8_t n = in.byte();
      switch (tag % 4) {
        case 0:
          in.append(payload, n);
          break;
        case 1:
          append_u64(payload, n);
          in.append(payload, n);
          break;
        case 2:
          in.append(payload, 8);
          break;
        default:
          append_u64(payload, n);
          break;
      }
    }
    const std::size_t at = out.file.size();
    wl::append_frame(out.file, payload);
    const std::size_t frame = out.file.size() - at;
    const std::uint8_t damage = in.byte();
    if (damage >= 128) {
      out.file.resize(at + (damage - 128) % frame);
      out.sound = false;
    } else if (damage > 0) {
      out.file[at + damage % frame] = static_cast<char>(~out.file[at + damage % frame]);
      out.sound = false;
    } else if (wl::decode(std::span<const char>(out.file).subspan(at)).status ==
               wl::Decoded::Whole) {
      ++out.whole;
    } else {
      out.sound = false;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kord::logging::init("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  korvane::fuzz::MemoryFs fs;
  Described described;
  const bool by_description = (data[0] & 2) != 0;
  if (by_description) {
    described = describe(Input(data + 1, size - 1));
    fs.files[wl::segment_path(1)] = described.file;
  } else {
    const bool header = (data[0] & 1) != 0;
    const std::uint64_t count = (data[0] & 4) != 0 ? 2 : 1;
    const std::uint8_t* rest = data + 1;
    const std::size_t half = (size - 1) / count;
    for (std::uint64_t n = 1; n <= count; ++n) {
      auto& file = fs.files[wl::segment_path(n)];
      const std::uint8_t* end = n == count ? data + size : rest + half;
      if (header) file = wl::segment_header(n);
      file.insert(file.end(), rest, end);
      rest = end;
    }
  }
  const auto before = fs.files;

  kord::coredb::Coremap table;
  auto replayed = wl::replay(table, fs);
  if (!replayed) {
    bool names_one = false;
    for (const auto& [path, bytes] : before) {
      names_one = names_one || replayed.error().find(path) != std::string::npos;
    }
    FUZZ_CHECK(names_one);
    FUZZ_CHECK(fs.files == before);
    return 0;
  }
  for (const auto& [path, bytes] : before) FUZZ_CHECK(fs.files.at(path).size() <= bytes.size());
  if (by_description) {
    FUZZ_CHECK(replayed->records <= described.whole);
    if (described.sound) FUZZ_CHECK(fs.files == before);
  }

  const auto after_first = fs.files;
  kord::coredb::Coremap again;
  auto second = wl::replay(again, fs);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(fs.files == after_first);
  FUZZ_CHECK(second->records == replayed->records);
  FUZZ_CHECK(korvane::fuzz::model_of(again) == korvane::fuzz::model_of(table));
  return 0;
}
