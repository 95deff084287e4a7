// Number, text and address checks at their boundaries.

#include "config/values.h"

#include <gtest/gtest.h>

#include <limits>

#include "config/host_addr.h"

namespace kord::config {
namespace {

TEST(ParseUnsigned, Boundaries) {
  constexpr auto U64 = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> expected;
  };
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
      {"-0", U64, std::nullopt},
      {"+-1", U64, std::nullopt},
      {"1 ", U64, std::nullopt},
      {"\xef\xbc\x91", U64, std::nullopt},  // a full-width digit one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_unsigned(c.text, c.max), c.expected);
  }
}

TEST(Utf8, WellFormedAndMalformed) {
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

TEST(HostAddr, ParsesAddressesOnly) {
  struct Case {
    const char* text;
    std::optional<HostAddr::Family> family;
    const char* canonical;
  };
  const Case cases[] = {
      {"127.0.0.1", HostAddr::Family::V4, "127.0.0.1"},
      {"0.0.0.0", HostAddr::Family::V4, "0.0.0.0"},
      {"255.255.255.255", HostAddr::Family::V4, "255.255.255.255"},
      {"::1", HostAddr::Family::V6, "::1"},
      {"0:0:0:0:0:0:0:1", HostAddr::Family::V6, "::1"},
      {"FE80::ABCD", HostAddr::Family::V6, "fe80::abcd"},
      {"::ffff:10.0.0.1", HostAddr::Family::V6, "::ffff:10.0.0.1"},
      {"localhost", std::nullopt, ""},
      {"example.com", std::nullopt, ""},
      {"1.2.3", std::nullopt, ""},
      {"1.2.3.4.5", std::nullopt, ""},
      {"01.2.3.4", std::nullopt, ""},
      {"1.2.3.256", std::nullopt, ""},
      {"::1%lo", std::nullopt, ""},
      {"[::1]", std::nullopt, ""},
      {"1::2::3", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = HostAddr::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.family.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->family(), *c.family);
    EXPECT_EQ(parsed->to_string(), c.canonical);
  }
  EXPECT_EQ(HostAddr::loopback_v4(), *HostAddr::parse("127.0.0.1"));
  // An embedded NUL must not cut the text short into a valid address.
  EXPECT_FALSE(HostAddr::parse(std::string_view("127.0.0.1\0junk", 14)));
}

}  // namespace
}  // namespace kord::config
