// Decimal numbers at their boundaries.

#include "libkor/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace libkor {
namespace {

constexpr auto U64 = std::numeric_limits<std::uint64_t>::max();

// The bound is tested before multiplying, so nothing overflows. For 65536 with a maximum of 65535,
// the value is 6553 when the last digit arrives, and 6553 > (65535 - 6) / 10 = 6552 refuses it.
TEST(ParseDecimal, Boundaries) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> expected;
  };
  // Leading zeros are harmless because the value is limited, not the number of digits. Only one
  // plus is removed, so in "++1" the second one reaches the digit reader and is refused.
  const Case cases[] = {
      {"0", 65535, 0},
      {"+0", 65535, 0},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"18446744073709551615", U64, U64},
      {"18446744073709551616", U64, std::nullopt},
      {"00000000000000000000000000001", U64, 1},
      {"", U64, std::nullopt},
      {"+", U64, std::nullopt},
      {"++1", U64, std::nullopt},
      {"-0", U64, std::nullopt},
      {"+-1", U64, std::nullopt},
      {"1 ", U64, std::nullopt},
      {" 1", U64, std::nullopt},
      {"1e3", U64, std::nullopt},
      {"\xef\xbc\x91", U64, std::nullopt},  // a full-width digit one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal<std::uint64_t>(c.text, c.max), c.expected);
  }
}

// Without the sign, the same digits give the same values; a '+' is refused.
TEST(ParseDigits, TakesNoSign) {
  EXPECT_EQ(parse_digits<std::uint64_t>("18446744073709551615"), U64);
  EXPECT_EQ(parse_digits<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_digits<std::uint64_t>("007"), 7u);
  EXPECT_EQ(parse_digits<std::uint64_t>("+7"), std::nullopt);
  EXPECT_EQ(parse_digits<std::uint64_t>(""), std::nullopt);
}

// The type's own range is the default bound.
TEST(ParseDecimal, NarrowTypesStopAtTheirMaximum) {
  // With no maximum passed, the bound comes from the template type, so the same text can be
  // accepted for one width and refused for another.
  EXPECT_EQ(parse_decimal<std::uint16_t>("65535"), std::uint16_t{65535});
  EXPECT_EQ(parse_decimal<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), std::uint8_t{255});
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::nullopt);
}

TEST(AppendDigit, RefusesWithoutChangingTheValue) {
  // This is 1844674407370955161; appending 5 lands exactly on the 64-bit maximum, after which even
  // a 0 no longer fits.
  std::uint64_t value = U64 / 10;
  EXPECT_TRUE(append_digit(value, '5'));
  EXPECT_EQ(value, U64);
  EXPECT_FALSE(append_digit(value, '0'));
  EXPECT_EQ(value, U64);
  std::uint64_t small = 4;
  EXPECT_FALSE(append_digit(small, 'x'));
  EXPECT_EQ(small, 4u);
}

}  // namespace
}  // namespace libkor
