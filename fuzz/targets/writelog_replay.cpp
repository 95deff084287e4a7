// Replaying the write log at start-up, on arbitrary segment contents.
//
// The first input byte chooses the layout: with its low bit set, each segment's bytes follow a
// valid segment header (so the records themselves are explored); otherwise they are the whole
// segment file, header included. With its second bit set, the rest is split in two halves, the
// older and the newer of two segments (only the newer may end in a torn record); otherwise it
// is one segment. Properties checked besides the sanitizers':
//   - a refusal names a segment file and changes no file;
//   - a replay that succeeds (cutting a torn tail if there is one) leaves a log that replays
//     again, with nothing more to cut, to the same table and the same count of records.

#include <cstddef>
#include <cstdint>
#include <string>

#include "coredb/htable.h"
#include "logging/log.h"
#include "support/check.h"
#include "support/memory_fs.h"
#include "support/table_model.h"
#include "writelog/replay.h"
#include "writelog/segments.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kord::logging::init("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool header = (data[0] & 1) != 0;
  const bool two = (data[0] & 2) != 0;
  korvane::fuzz::MemoryFs fs;
  const std::uint8_t* rest = data + 1;
  const std::size_t half = two ? (size - 1) / 2 : size - 1;
  const std::uint64_t count = two ? 2 : 1;
  for (std::uint64_t n = 1; n <= count; ++n) {
    auto& file = fs.files[kord::writelog::segment_path(n)];
    const std::uint8_t* end = n == count ? data + size : rest + half;
    if (header) file = kord::writelog::segment_header(n);
    file.insert(file.end(), rest, end);
    rest = end;
  }
  const auto before = fs.files;

  kord::coredb::Coremap table;
  auto replayed = kord::writelog::replay(table, fs);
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

  const auto after_first = fs.files;
  kord::coredb::Coremap again;
  auto second = kord::writelog::replay(again, fs);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(fs.files == after_first);
  FUZZ_CHECK(second->records == replayed->records);
  FUZZ_CHECK(korvane::fuzz::model_of(again) == korvane::fuzz::model_of(table));
  return 0;
}
