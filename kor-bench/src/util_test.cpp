/*
 * Runs one table of texts through both parsers, so each row shows whether they agree or only the
 * narrower type overflows.
 */
#include "util.h"

#include <gtest/gtest.h>

#include <optional>

namespace korbench {
namespace {

TEST(ParseNumbers, AcceptOnlyPlainUnsignedDecimalsInRange) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> u16;
    std::optional<std::size_t> usize;
  };
  // 65536 is one past the 16-bit maximum, so only parse_usize takes it; 18446744073709551616 is
  // one past the 64-bit maximum, so both refuse it. The rows assume a 64-bit size_t.
  const Case cases[] = {
      {"0", 0, 0},
      {"2003", 2003, 2003},
      {"+5", 5, 5},
      {"007", 7, 7},
      {"65535", 65535, 65535},
      {"65536", std::nullopt, 65536},
      {"18446744073709551615", std::nullopt, 18446744073709551615ull},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_u16(c.text), c.u16) << '"' << c.text << '"';
    EXPECT_EQ(parse_usize(c.text), c.usize) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace korbench
