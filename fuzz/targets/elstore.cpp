// The upgrade's decoder of the oldest data-file layout ("elstore"), on arbitrary file contents.
//
// Properties checked besides the sanitizers':
//   - the decoder agrees with an independent reading: the same table, or the same first fault
//     (end of file, a key or a value that is not UTF-8);
//   - a file it accepts is also a valid current data file holding the same table (the layout
//     is the current one restricted to text), and the table written in the current layout
//     decodes to the same table again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "compat/old_formats.h"
#include "coredb/htable.h"
#include "support/check.h"
#include "support/image_model.h"
#include "support/table_model.h"
#include "support/utf8_model.h"

namespace {

using korvane::fuzz::LeReader;
using korvane::fuzz::TableModel;
using korvane::fuzz::well_formed_utf8;

std::variant<TableModel, std::string> read_elstore(std::string_view bytes) {
  LeReader in(bytes);
  std::uint64_t count;
  if (!in.u64(count)) return std::string(kord::compat::END_OF_FILE);
  TableModel model;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view key, value;
    if (!in.text(key)) return std::string(kord::compat::END_OF_FILE);
    if (!well_formed_utf8(key)) return std::string(kord::compat::KEY_NOT_UTF8);
    if (!in.text(value)) return std::string(kord::compat::END_OF_FILE);
    if (!well_formed_utf8(value)) return std::string(kord::compat::VALUE_NOT_UTF8);
    model.insert_or_assign(std::string(key), std::string(value));
  }
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto expected = read_elstore(bytes);
  auto table = kord::compat::decode_elstore(std::span<const char>(bytes.data(), bytes.size()));
  if (!table) {
    const auto* reason = std::get_if<std::string>(&expected);
    FUZZ_CHECK(reason != nullptr && *reason == table.error());
    return 0;
  }
  const auto* model = std::get_if<TableModel>(&expected);
  FUZZ_CHECK(model != nullptr);
  auto current = kord::coredb::Coremap::deserialize(std::span<const char>(bytes.data(), size));
  FUZZ_CHECK(current.has_value());
  FUZZ_CHECK(korvane::fuzz::model_of(**current) == *model);

  korvane::fuzz::check_holds_and_round_trips(**table, *model);
  return 0;
}
