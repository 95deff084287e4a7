// The decoders of the old layouts: exact tables from files built here, truncations anywhere,
// counts far beyond the file, and text checks.

#include "compat/old_formats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kord::compat {
namespace {

using Table = std::map<std::string, std::string>;

// Least significant byte first: 258 becomes 02 01 and six zero bytes. The cast keeps only the low
// byte of each shifted value.
std::string u64le(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// The length prefix makes a one-byte string take 9 bytes in the image.
std::string str(const std::string& bytes) { return u64le(bytes.size()) + bytes; }

// The count is a separate argument, not kv.size(), so that a case can claim more entries than it
// writes.
std::string elstore(std::uint64_t count,
                    const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out = u64le(count);
  for (const auto& [k, v] : kv) out += str(k) + str(v);
  return out;
}
// Both counts are independent of the lists for the same reason, and the value count follows
// directly after the last key.
std::string neocopy(std::uint64_t key_count, const std::vector<std::string>& keys,
                    std::uint64_t value_count, const std::vector<std::string>& values) {
  std::string out = u64le(key_count);
  for (const auto& k : keys) out += str(k);
  out += u64le(value_count);
  for (const auto& v : values) out += str(v);
  return out;
}

// The decoded table as a sorted map, or the error text prefixed with "error: ".
using Decoder = std::expected<coredb::HTable, std::string> (*)(std::span<const char>);
// Returning a variant lets one comparison check both the kind of outcome and its content: an error
// text never equals a table, not even an empty one.
std::variant<Table, std::string> decode(Decoder decoder, const std::string& bytes) {
  auto table = decoder(std::span<const char>(bytes.data(), bytes.size()));
  if (!table) return table.error();
  Table out;
  for (const auto& key : (*table)->get_keys(UINT64_MAX)) {
    // The lookup is dereferenced unchecked because the key was just listed from this same table,
    // which nothing else touches.
    out[std::string(key.view())] = std::string((*table)->get(key.view())->view());
  }
  return out;
}

// One row of the tables below. The image is a std::string, so zero bytes inside it count towards
// its size.
struct Case {
  const char* label;
  Decoder decoder;
  std::string bytes;
  std::variant<Table, std::string> expected;
};

class OldFormat : public ::testing::TestWithParam<Case> {};

TEST_P(OldFormat, Decodes) {
  EXPECT_EQ(decode(GetParam().decoder, GetParam().bytes), GetParam().expected);
}

// 58 bytes: the count (8), then 12 and 13 for the first entry and 8 and 17 for the second. A cut
// at 12 therefore leaves 4 of the 8 bytes of the first key's length.
const std::string TWO_TEXT_ENTRIES = elstore(2, {{"name", "k\xC3\xB6rv"}, {"", "empty key"}});
// The explicit size 2 keeps the zero byte, which a plain literal would end at. The value is not
// UTF-8 on purpose, as this layout takes values raw. Without its last byte, the image has a final
// value that claims 2 bytes with 1 left.
const std::string THREE_KEYS_TWO_VALUES =
    neocopy(3, {"a", "b", "c"}, 2, {"1", std::string("\xFF\x00", 2)});

// With a count of UINT64_MAX the first entry is read and the second key finds no bytes, so the
// loop ends at once. The oversized length is compared with the bytes left and never added to a
// position, so it cannot wrap. C0 AF is an overlong form, which UTF-8 forbids.
INSTANTIATE_TEST_SUITE_P(
    Elstore, OldFormat,
    ::testing::Values(Case{"two_text_entries", decode_elstore, TWO_TEXT_ENTRIES,
                           Table{{"name", "k\xC3\xB6rv"}, {"", "empty key"}}},
                      Case{"empty", decode_elstore, u64le(0), Table{}},
                      Case{"later_duplicate_wins", decode_elstore,
                           elstore(2, {{"k", "old"}, {"k", "new"}}), Table{{"k", "new"}}},
                      Case{"bytes_after_the_last_entry_ignored", decode_elstore,
                           elstore(1, {{"k", "v"}}) + "trailing", Table{{"k", "v"}}},
                      Case{"fewer_than_eight_bytes", decode_elstore, std::string(7, '\0'),
                           std::string(END_OF_FILE)},
                      Case{"cut_inside_a_length", decode_elstore, TWO_TEXT_ENTRIES.substr(0, 12),
                           std::string(END_OF_FILE)},
                      Case{"cut_inside_the_last_value", decode_elstore,
                           TWO_TEXT_ENTRIES.substr(0, TWO_TEXT_ENTRIES.size() - 1),
                           std::string(END_OF_FILE)},
                      Case{"count_beyond_the_file", decode_elstore,
                           elstore(UINT64_MAX, {{"k", "v"}}), std::string(END_OF_FILE)},
                      Case{"length_beyond_the_file", decode_elstore,
                           u64le(1) + u64le(UINT64_MAX) + "k", std::string(END_OF_FILE)},
                      Case{"key_not_utf8", decode_elstore, elstore(1, {{"\xC0\xAF", "v"}}),
                           std::string(KEY_NOT_UTF8)},
                      Case{"value_not_utf8", decode_elstore, elstore(1, {{"k", "\xFF"}}),
                           std::string(VALUE_NOT_UTF8)}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

// Pairs are limited by the smaller count: 2 keys and 3 values store two entries, and the third
// value is read but dropped. The bad second key fails although only one value exists, because the
// first pass checks every key. With a value count of 2^62, value 0 is stored, value 1 hits the
// end, and the partial table is discarded with the error.
INSTANTIATE_TEST_SUITE_P(
    Neocopy, OldFormat,
    ::testing::Values(
        Case{"three_keys_two_values", decode_neocopy, THREE_KEYS_TWO_VALUES,
             Table{{"a", "1"}, {"b", std::string("\xFF\x00", 2)}}},
        Case{"two_keys_three_values", decode_neocopy, neocopy(2, {"a", "b"}, 3, {"1", "2", "3"}),
             Table{{"a", "1"}, {"b", "2"}}},
        Case{"no_keys", decode_neocopy, neocopy(0, {}, 1, {"1"}), Table{}},
        Case{"later_duplicate_wins", decode_neocopy, neocopy(2, {"k", "k"}, 2, {"old", "new"}),
             Table{{"k", "new"}}},
        Case{"bytes_after_the_values_ignored", decode_neocopy,
             neocopy(1, {"k"}, 1, {"v"}) + "trailing", Table{{"k", "v"}}},
        Case{"no_value_count", decode_neocopy, u64le(1) + str("k"), std::string(END_OF_FILE)},
        Case{"dropped_value_cut_short", decode_neocopy,
             THREE_KEYS_TWO_VALUES.substr(0, THREE_KEYS_TWO_VALUES.size() - 1),
             std::string(END_OF_FILE)},
        Case{"key_count_beyond_the_file", decode_neocopy, neocopy(UINT64_MAX, {"a"}, 1, {"1"}),
             std::string(END_OF_FILE)},
        Case{"value_count_beyond_the_file", decode_neocopy,
             neocopy(1, {"a"}, std::uint64_t{1} << 62, {"1"}), std::string(END_OF_FILE)},
        Case{"dropped_key_not_utf8", decode_neocopy, neocopy(2, {"a", "\xFF"}, 1, {"1"}),
             std::string(KEY_NOT_UTF8)}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

}  // namespace
}  // namespace kord::compat
