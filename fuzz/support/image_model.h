#pragma once
// An independent reading of the data-file image (u64 LE entry count, then per entry u64 LE key
// length, key, u64 LE value length, value; a later duplicate key wins; bytes after the last
// entry are ignored), to compare the table's own decoder against.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "support/table_model.h"

namespace korvane::fuzz {

class LeReader {
 public:
  explicit LeReader(std::string_view bytes) : rest_(bytes) {}

  bool u64(std::uint64_t& out) {
    if (rest_.size() < 8) return false;
    out = 0;
    for (int i = 7; i >= 0; --i) out = (out << 8) | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(8);
    return true;
  }
  bool text(std::string_view& out) {
    std::uint64_t n;
    if (!u64(n) || n > rest_.size()) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view rest_;
};

// Nothing when the image ends before its last entry does.
inline std::optional<TableModel> read_image(std::string_view bytes) {
  LeReader reader(bytes);
  std::uint64_t count;
  if (!reader.u64(count)) return std::nullopt;
  TableModel model;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view key, value;
    if (!reader.text(key) || !reader.text(value)) return std::nullopt;
    model.insert_or_assign(std::string(key), std::string(value));
  }
  return model;
}

}  // namespace korvane::fuzz
