// Replaying the write log at start-up, on arbitrary segment contents.
//
// The first input byte chooses the layout: with its low bit set, the rest follows a valid
// segment header (so the records themselves are explored); otherwise the rest is the whole
// segment file, header included. Properties checked besides the sanitizers':
//   - a refusal names the segment file and changes no file;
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
  const std::string segment = kord::writelog::segment_path(1);
  korvane::fuzz::MemoryFs fs;
  auto& file = fs.files[segment];
  if ((data[0] & 1) != 0) file = kord::writelog::segment_header(1);
  file.insert(file.end(), data + 1, data + size);
  const auto before = fs.files;

  kord::coredb::Coremap table;
  auto replayed = kord::writelog::replay(table, fs);
  if (!replayed) {
    FUZZ_CHECK(replayed.error().find(segment) != std::string::npos);
    FUZZ_CHECK(fs.files == before);
    return 0;
  }
  FUZZ_CHECK(fs.files.at(segment).size() <= before.at(segment).size());

  const auto after_first = fs.files;
  kord::coredb::Coremap again;
  auto second = kord::writelog::replay(again, fs);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(fs.files == after_first);
  FUZZ_CHECK(second->records == replayed->records);
  FUZZ_CHECK(korvane::fuzz::model_of(again) == korvane::fuzz::model_of(table));
  return 0;
}
