#include "compat/old_formats.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "coredb/data.h"
#include "libkor/utf8.h"

namespace kord::compat {
namespace {

using Fail = std::unexpected<std::string>;

// Reads integers and byte strings off the front of a file image, never past its end.
class Reader {
 public:
  explicit Reader(std::span<const char> bytes) : rest_(bytes.data(), bytes.size()) {}

  std::optional<std::uint64_t> u64() {
    if (rest_.size() < 8) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(8);
    return value;
  }

  // A length, then that many bytes (a view into the image).
  std::optional<std::string_view> string() {
    auto len = u64();
    if (!len || *len > rest_.size()) return std::nullopt;
    auto bytes = rest_.substr(0, *len);
    rest_.remove_prefix(*len);
    return bytes;
  }

 private:
  std::string_view rest_;
};

bool is_utf8(std::string_view text) { return libkor::is_valid_utf8(text); }

}  // namespace

std::expected<coredb::HTable, std::string> decode_elstore(std::span<const char> bytes) {
  Reader in(bytes);
  auto count = in.u64();
  if (!count) return Fail(END_OF_FILE);
  auto table = std::make_shared<coredb::Coremap>();
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = in.string();
    if (!key) return Fail(END_OF_FILE);
    if (!is_utf8(*key)) return Fail(KEY_NOT_UTF8);
    auto value = in.string();
    if (!value) return Fail(END_OF_FILE);
    if (!is_utf8(*value)) return Fail(VALUE_NOT_UTF8);
    table->insert(coredb::Data(*key), coredb::Data(*value));
  }
  return table;
}

std::expected<coredb::HTable, std::string> decode_neocopy(std::span<const char> bytes) {
  // First pass over the keys: checks them and finds where the values begin, without keeping
  // anything (so the key count cannot make us allocate).
  Reader keys(bytes);
  auto key_count = keys.u64();
  if (!key_count) return Fail(END_OF_FILE);
  Reader scan = keys;
  for (std::uint64_t i = 0; i < *key_count; ++i) {
    auto key = scan.string();
    if (!key) return Fail(END_OF_FILE);
    if (!is_utf8(*key)) return Fail(KEY_NOT_UTF8);
  }
  Reader values = scan;
  auto value_count = values.u64();
  if (!value_count) return Fail(END_OF_FILE);

  // Second pass: keys and values side by side.
  auto table = std::make_shared<coredb::Coremap>();
  const std::uint64_t pairs = std::min(*key_count, *value_count);
  for (std::uint64_t i = 0; i < *value_count; ++i) {
    auto value = values.string();
    if (!value) return Fail(END_OF_FILE);
    if (i < pairs) table->insert(coredb::Data(*keys.string()), coredb::Data(*value));
  }
  return table;
}

}  // namespace kord::compat
