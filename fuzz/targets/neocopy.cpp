// The upgrade's decoder of the "neocopy" layout (data file and snapshots alike), on arbitrary
// file contents.
//
// Properties checked besides the sanitizers':
//   - the decoder agrees with an independent reading: the same table (key i with value i for
//     the pairs both lists have, later duplicate keys winning), or the same first fault (end of
//     file anywhere in either list, a key that is not UTF-8);
//   - the table written in the current layout decodes to the same table again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "compat/old_formats.h"
#include "coredb/htable.h"
#include "support/check.h"
#include "support/image_model.h"
#include "support/table_model.h"
#include "support/utf8_model.h"

namespace {

using korvane::fuzz::LeReader;
using korvane::fuzz::TableModel;

std::variant<TableModel, std::string> read_neocopy(std::string_view bytes) {
  LeReader in(bytes);
  std::uint64_t key_count;
  if (!in.u64(key_count)) return std::string(kord::compat::END_OF_FILE);
  std::vector<std::string_view> keys;
  for (std::uint64_t i = 0; i < key_count; ++i) {
    std::string_view key;
    if (!in.text(key)) return std::string(kord::compat::END_OF_FILE);
    if (!korvane::fuzz::well_formed_utf8(key)) return std::string(kord::compat::KEY_NOT_UTF8);
    keys.push_back(key);
  }
  std::uint64_t value_count;
  if (!in.u64(value_count)) return std::string(kord::compat::END_OF_FILE);
  TableModel model;
  for (std::uint64_t i = 0; i < value_count; ++i) {
    std::string_view value;
    if (!in.text(value)) return std::string(kord::compat::END_OF_FILE);
    if (i < keys.size()) model.insert_or_assign(std::string(keys[i]), std::string(value));
  }
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto expected = read_neocopy(bytes);
  auto table = kord::compat::decode_neocopy(std::span<const char>(bytes.data(), bytes.size()));
  if (!table) {
    const auto* reason = std::get_if<std::string>(&expected);
    FUZZ_CHECK(reason != nullptr && *reason == table.error());
    return 0;
  }
  const auto* model = std::get_if<TableModel>(&expected);
  FUZZ_CHECK(model != nullptr);
  korvane::fuzz::check_holds_and_round_trips(**table, *model);
  return 0;
}
