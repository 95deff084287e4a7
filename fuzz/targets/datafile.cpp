// Loading the data file at start-up, on arbitrary file contents.
//
// The file is read through an in-memory file system. Properties checked besides the
// sanitizers':
//   - the load succeeds exactly when an independent reading of the image does, and then gives
//     the same table (later duplicates winning); a refusal has the start-up text;
//   - the loaded table written back as an image and decoded again is the same table.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "coredb/htable.h"
#include "diskstore/load.h"
#include "diskstore/paths.h"
#include "support/check.h"
#include "support/image_model.h"
#include "support/memory_fs.h"
#include "support/table_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  korvane::fuzz::MemoryFs fs;
  fs.files[kord::diskstore::PERSIST_FILE].assign(bytes.begin(), bytes.end());

  const auto expected = korvane::fuzz::read_image(bytes);
  auto table = kord::diskstore::load_table(std::nullopt, fs);
  FUZZ_CHECK(table.has_value() == expected.has_value());
  if (!table) {
    FUZZ_CHECK(table.error() == "Error while initializing database: unexpected end of file");
    return 0;
  }
  korvane::fuzz::check_holds_and_round_trips(**table, *expected);
  return 0;
}
