// Restoring a snapshot the way `--restore NAME` does, on arbitrary file contents.
//
// The snapshot lives in an in-memory file system under the remote snapshot directory. Properties
// checked besides the sanitizers':
//   - the restore succeeds exactly when an independent reading of the image does, and then
//     gives the same table; a refusal has the start-up text;
//   - the restored table written as a snapshot file (temporary file, then rename) and restored
//     again is the same table, and the temporary file is gone.

#include "diskstore/snapshot.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "diskstore/load.h"
#include "diskstore/snapshot_file.h"
#include "support/check.h"
#include "support/image_model.h"
#include "support/memory_fs.h"
#include "support/table_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  korvane::fuzz::MemoryFs fs;
  const std::string name = "remote/fuzzed";
  fs.files[kord::diskstore::restore_path(name)].assign(bytes.begin(), bytes.end());

  const auto expected = korvane::fuzz::read_image(bytes);
  auto table = kord::diskstore::load_table(name, fs);
  FUZZ_CHECK(table.has_value() == expected.has_value());
  if (!table) {
    FUZZ_CHECK(table.error() == "Error while initializing database: unexpected end of file");
    return 0;
  }
  FUZZ_CHECK(korvane::fuzz::model_of(**table) == *expected);

  const std::string again_path = kord::diskstore::restore_path("again");
  const std::string temp =
      std::string(kord::diskstore::SNAP_DIR) + "/" + kord::diskstore::SNAP_TEMP_NAME;
  auto written = kord::diskstore::write_snapshot_file(again_path, temp, **table, fs);
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(!fs.files.contains(temp));
  auto again = kord::diskstore::load_table("again", fs);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(korvane::fuzz::model_of(**again) == *expected);
  return 0;
}
