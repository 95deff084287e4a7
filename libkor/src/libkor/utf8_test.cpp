/*
 * Checks the lossy decoder, the valid-prefix length and the validator, which share one scanner.
 * Two tables feed a single parameterised test: well-formed text must come back unchanged, and
 * ill-formed text must get one U+FFFD per maximal subpart. Further tests cover prefix lengths,
 * plain yes-or-no validation, many faults in one long text, and pseudo-random bytes whose decoded
 * form must itself be valid.
 */
#include "libkor/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace libkor {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

struct DecodeCase {
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase; failures then print the name instead of raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, ReplacesEachMaximalIllFormedSubpart) {
  const auto& c = GetParam();
  EXPECT_EQ(decode_utf8_lossy(c.input), c.expected);
}

// Well-formed input comes back byte for byte, whatever its length relative to the 8-byte
// ASCII stride.
std::string case_name(const ::testing::TestParamInfo<DecodeCase>& param_info) {
  // This becomes part of the test's name, so case names must be unique within a table and use only
  // letters, digits and underscores.
  return param_info.param.name;
}

// The 17-byte ASCII case is two 8-byte strides and one single byte. In the word-boundary case the
// lead byte sits at index 7, so the first stride fails the ASCII test and the scanner goes on one
// character at a time. Text with a NUL needs an explicit length, since a plain literal would stop
// there.
const DecodeCase WELL_FORMED[] = {
    {"empty", "", ""},
    {"ascii_short", "hello", "hello"},
    {"ascii_two_words_and_tail", "abcdefghijklmnopq", "abcdefghijklmnopq"},
    {"ascii_with_nul_and_lf", std::string("a\0b\nc", 5), std::string("a\0b\nc", 5)},
    {"two_byte", "\xC3\xA9", "\xC3\xA9"},
    {"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
    {"four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"lowest_two_byte_u0080", "\xC2\x80", "\xC2\x80"},
    {"highest_two_byte_u07ff", "\xDF\xBF", "\xDF\xBF"},
    {"lowest_three_byte_u0800", "\xE0\xA0\x80", "\xE0\xA0\x80"},
    {"below_surrogates_ud7ff", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"above_surrogates_ue000", "\xEE\x80\x80", "\xEE\x80\x80"},
    {"highest_bmp_uffff", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
    {"lowest_four_byte_u10000", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
    {"highest_code_point_u10ffff", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"multibyte_across_word_boundary", "abcdefg\xE2\x82\xACxyz", "abcdefg\xE2\x82\xACxyz"},
};
INSTANTIATE_TEST_SUITE_P(WellFormed, DecodeTable, ::testing::ValuesIn(WELL_FORMED),
                         case_name);

// A second byte outside the lead's range is not part of the subpart: after E0 only A0 to BF may
// follow, so E0 80 AF gives three replacements, while the truncated E2 82 gives one. In the
// standard example, F1 80 80, E1 80 and C2 are one replacement each. The literal after FE is split
// because a hex escape would otherwise absorb the b as another digit.
const DecodeCase ILL_FORMED[] = {
    {"lone_continuation", "\x80", cat({R})},
    {"continuation_between_ascii", "a\x80z", cat({"a", R, "z"})},
    {"two_lone_continuations", "\x80\xBF", cat({R, R})},
    {"c3_alone", "\xC3", cat({R})},
    {"c3_then_ascii", "\xC3z", cat({R, "z"})},
    {"truncated_three_byte", "\xE2\x82", cat({R})},
    {"truncated_three_byte_then_ascii", "\xE2\x82z", cat({R, "z"})},
    {"truncated_four_byte", "\xF0\x9F\x98", cat({R})},
    {"truncated_then_complete", "\xF0\x9F\x98\xF0\x9F\x98\x80", cat({R, "\xF0\x9F\x98\x80"})},
    {"overlong_c0", "\xC0\xAF", cat({R, R})},
    {"overlong_c1", "\xC1\xBF", cat({R, R})},
    {"overlong_three_byte", "\xE0\x80\xAF", cat({R, R, R})},
    {"overlong_four_byte", "\xF0\x80\x80\xAF", cat({R, R, R, R})},
    {"surrogate_high", "\xED\xA0\x80", cat({R, R, R})},
    {"surrogate_low", "\xED\xBF\xBF", cat({R, R, R})},
    {"above_u10ffff", "\xF4\x90\x80\x80", cat({R, R, R, R})},
    {"lead_f5", "\xF5\x80\x80\x80", cat({R, R, R, R})},
    {"byte_ff", "\xFF", cat({R})},
    {"byte_fe_between_ascii", "a\xFE" "b", cat({"a", R, "b"})},
    {"fault_after_ascii_word", "abcdefgh\xFFijklmnop", cat({"abcdefgh", R, "ijklmnop"})},
    {"valid_after_fault_kept", "\xFF\xC3\xA9", cat({R, "\xC3\xA9"})},
    // The Unicode Standard's own worked example of maximal-subpart replacement.
    {"standard_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     cat({"a", R, R, R, "b", R, "c", R, R, "d"})},
};
INSTANTIATE_TEST_SUITE_P(IllFormed, DecodeTable, ::testing::ValuesIn(ILL_FORMED),
                         case_name);

TEST(ValidPrefix, StopsAtTheFirstIllFormedByte) {
  struct Case {
    std::string_view input;
    std::size_t expected;
  };
  // In the last case the prefix is 8 ASCII bytes plus a 3-byte euro sign, 11 in all; the
  // surrogate's lead byte is not counted. A truncated sequence at the very start gives 0.
  const Case cases[] = {
      {""sv, 0},
      {"abc"sv, 3},
      {"abc\xFF"sv, 3},
      {"\xE2\x82"sv, 0},
      {"\xC3\xA9z"sv, 3},
      {"abcdefgh\xE2\x82\xAC\xED\xA0\x80"sv, 11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8_prefix(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(Validate, WellFormedAndMalformed) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {std::string("a\0b", 3), true},
      {"\xff", false},
      {"\x80", false},
      {"\xc3", false},
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

// The input is 1000 bytes and the result 1020. The first 99 bytes are the valid prefix; the other
// 901 go through the replacing pass, which must size its output for all ten faults and not just
// the first.
TEST(Decode, EveryFaultInALongTextIsReplaced) {
  // Ten stray continuation bytes spread over 1000 bytes: each one grows the text by two.
  std::string input;
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    input += std::string(99, 'k') + "\x80";
    expected += std::string(99, 'k') + std::string(R);
  }
  EXPECT_EQ(decode_utf8_lossy(input), expected);
}

// Whatever the bytes, the result is well-formed, and decoding it again changes nothing.
TEST(Decode, OutputOfArbitraryBytesIsWellFormedAndStable) {
  // The fixed seed makes every run test the same inputs, so a failure can be repeated.
  std::uint32_t seed = 99;
  for (int round = 0; round < 5000; ++round) {
    // Lengths cycle through 0 to 39, which covers empty input and every remainder of the 8-byte
    // stride.
    std::string input(round % 40, '\0');
    for (auto& c : input) {
      // Unsigned arithmetic wraps modulo 2^32, as the generator needs. Below, the top byte
      // supplies the character, and bits from the second-lowest byte decide whether its high bit
      // is forced on.
      seed = seed * 1664525u + 1013904223u;
      // Mostly high bytes, where the decoder's decisions are.
      c = static_cast<char>((seed >> 24) | ((seed >> 8) % 4 == 0 ? 0x00 : 0x80));
    }
    const std::string once = decode_utf8_lossy(input);
    ASSERT_EQ(valid_utf8_prefix(once), once.size()) << testing::PrintToString(input);
    // Stability holds because U+FFFD is itself well-formed (EF BF BD), so a second pass finds
    // nothing to replace.
    ASSERT_EQ(decode_utf8_lossy(once), once) << testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace libkor
