// Address checks at their boundaries.

#include "config/values.h"

#include <gtest/gtest.h>

#include <limits>

#include "config/host_addr.h"

namespace kord::config {
namespace {

// Runs accepted and refused spellings through one table, then checks the loopback factory and the
// embedded NUL separately, because a `const char*` entry would end at the NUL.
TEST(HostAddr, ParsesAddressesOnly) {
  struct Case {
    const char* text;
    // Empty means the text must be refused; `canonical` is then not looked at.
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
    // ASSERT rather than EXPECT: a mismatch ends the test here, because the lines below
    // dereference both optionals.
    ASSERT_EQ(parsed.has_value(), c.family.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->family(), *c.family);
    EXPECT_EQ(parsed->to_string(), c.canonical);
  }
  // Equality covers the family and all 16 bytes, so this also shows that parsing leaves the unused
  // twelve at zero.
  EXPECT_EQ(HostAddr::loopback_v4(), *HostAddr::parse("127.0.0.1"));
  // An embedded NUL must not cut the text short into a valid address.
  EXPECT_FALSE(HostAddr::parse(std::string_view("127.0.0.1\0junk", 14)));
}

// Checks the split at the last colon and the rule that brackets go with IPv6 and only with it.
TEST(HostPort, AddressAndPort) {
  // The extra parentheses keep the preprocessor from taking the comma inside the braces as a macro
  // argument separator.
  EXPECT_EQ(HostPort::parse("127.0.0.1:9100"), (HostPort{HostAddr::loopback_v4(), 9100}));
  EXPECT_EQ(HostPort::parse("[::1]:65535"), (HostPort{*HostAddr::parse("::1"), 65535}));
  // "::1:9100" splits into "::1" and 9100, both valid, and fails only for want of brackets.
  // "[::1]" splits inside the address, leaving the host "[:".
  for (const char* bad : {"", ":", "127.0.0.1", "127.0.0.1:", "127.0.0.1:+1", "127.0.0.1:65536",
                          "::1:9100", "[::1]", "[127.0.0.1]:1", "localhost:1", "1.2.3.4:1 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HostPort::parse(bad));
  }
}

TEST(Size, BytesOrPowersOf1024) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  };
  constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
  // 17179869183G is 2^64 - 2^30, the largest size G can express; one more would be 2^64. "1MK"
  // loses only its K, and the remaining "1M" is not all digits.
  const Case cases[] = {
      {"1", 1},
      {"4096", 4096},
      {"64M", std::uint64_t{64} << 20},
      {"64m", std::uint64_t{64} << 20},
      {"3k", 3072},
      {"2G", std::uint64_t{2} << 30},
      {"18446744073709551615", U64_MAX},
      {"17179869183G", std::uint64_t{17179869183} << 30},
      {"0", 0},
      {"0M", 0},
      {"1T", std::uint64_t{1} << 40},
      {"2t", std::uint64_t{2} << 40},
      // Refused: nothing, signs, spaces, other suffixes, two suffixes, too large.
      {"", std::nullopt},
      {"K", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1 M", std::nullopt},
      {"1P", std::nullopt},
      {"1KB", std::nullopt},
      {"1MK", std::nullopt},
      {"1.5M", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"17179869184G", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so a refused text matches only an empty entry and "0" must give a real
    // zero.
    EXPECT_EQ(parse_size(c.text), c.bytes);
  }
}

}  // namespace
}  // namespace kord::config
