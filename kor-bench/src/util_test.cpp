/*
 * Covers the number parsers with a table read by both widths, and the packet scan with
 * well-formed, broken, oversized and deeply nested input. Well-formed packets are also cut at
 * every length, since a receive buffer may stop anywhere and a partial packet must ask for more
 * bytes and not be rejected.
 */
#include "util.h"

#include <gtest/gtest.h>

#include <string>

namespace korbench {
namespace {

TEST(ParseNumbers, AcceptOnlyPlainUnsignedDecimalsInRange) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> u16;
    std::optional<std::size_t> usize;
  };
  // The 65536 row fits only size_t, and the two 20-digit rows sit on either side of the 64-bit
  // maximum, so they assume a 64-bit size_t.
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

TEST(ScanResponse, FindsTheEndOfEveryKindOfAnswer) {
  const std::string packets[] = {
      "*1\n!1\n0\n",
      "*1\n!14\nUnknown action\n",
      "*1\n+3\n100\n",
      "*1\n+0\n\n",
      "*1\n+3\na\nb\n",  // LF inside content is content
      "*1\n:20\n18446744073709551615\n",
      "*1\n&2\n+1\na\n&0\n",
      "*1\n&3\n+1\na\n!1\n1\n&1\n:1\n5\n",
      "*1\n_2\n+1\na\n+1\nb\n",
      "*1\n_0\n",
      "*2\n!1\n0\n+1\nx\n",
  };
  for (const std::string& p : packets) {
    FrameScan whole = scan_response(p);
    EXPECT_EQ(whole.status, FrameStatus::Complete) << p;
    EXPECT_EQ(whole.length, p.size()) << p;
    // The cut stops short of the full size, so each prefix lacks at least the last byte.
    for (std::size_t cut = 0; cut < p.size(); ++cut) {
      EXPECT_EQ(scan_response(p.substr(0, cut)).status, FrameStatus::Incomplete)
          << p << " cut at " << cut;
    }
    // The start of a second packet follows; its bytes must not count in the length.
    FrameScan followed = scan_response(p + "*1\n!1");
    EXPECT_EQ(followed.status, FrameStatus::Complete) << p;
    EXPECT_EQ(followed.length, p.size()) << p;
  }
}

TEST(ScanResponse, RejectsBrokenFraming) {
  // In the last row the array is counted off first, leaving pending at 1, and adding
  // 18446744073709551615 to that would wrap.
  const char* broken[] = {
      "#1\n!1\n0\n",     // not a packet header
      "*0\n",            // no elements
      "*x\n",            // count with a non-digit
      "*\n",             // empty count
      "*1\n?1\nx\n",     // unknown type symbol
      "*1\n+3\n100X",    // content not followed by LF
      "*1\n+3x\n100\n",  // length with a non-digit
      "*1\n!1\n0\r\n",
      "*1\n+99999999999999999999\n",  // length beyond 64 bits
      "*2\n&18446744073709551615\n",  // more pending items than can be counted
  };
  for (const char* p : broken) {
    EXPECT_EQ(scan_response(p).status, FrameStatus::Malformed) << p;
  }
}

TEST(ScanResponse, HugeAnnouncedLengthWaitsForBytesInsteadOfReading) {
  EXPECT_EQ(scan_response("*1\n+1000000000000\nabc").status, FrameStatus::Incomplete);
}

TEST(ScanResponse, DeepNestingNeedsNoStack) {
  std::string deep = "*1\n";
  // Each "&1" takes one off the pending count and adds one, so it stays at 1 through all 200000
  // levels until the empty string ends it.
  for (int i = 0; i < 200000; ++i) deep += "&1\n";
  deep += "+0\n\n";
  FrameScan scan = scan_response(deep);
  EXPECT_EQ(scan.status, FrameStatus::Complete);
  EXPECT_EQ(scan.length, deep.size());
}

}  // namespace
}  // namespace korbench
