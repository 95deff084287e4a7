// The framer on whole answers, on broken ones, and on answers that arrive in pieces.
//
// The large answer below arrives one byte per call. A framer that went back to the packet's
// first byte after every call would need hours for it; the test's CTest timeout stands for
// that, no timing is asserted here.
#include "framer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace korbench {
namespace {

const std::string ANSWERS[] = {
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
    "*001\n&02\n+003\nabc\n&0\n",  // zero-padded lines are only known at their LF
};

// Each can never become an answer, whatever bytes follow.
const char* const BROKEN[] = {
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
    // A size line that has reached its LF with no digits.
    "*1\n+\n",
    "*1\n!\n",
    "*1\n:\n",
    "*1\n&\n",
    "*1\n_\n",
    "*1\n_1\n+\n",
    "*1\n&2\n+1\na\n+\n",
};

TEST(ScanResponse, FindsTheEndOfEveryKindOfAnswer) {
  for (const std::string& p : ANSWERS) {
    FrameScan whole = scan_response(p);
    EXPECT_EQ(whole.status, FrameStatus::Complete) << p;
    EXPECT_EQ(whole.length, p.size()) << p;
    for (std::size_t cut = 0; cut < p.size(); ++cut) {
      EXPECT_EQ(scan_response(p.substr(0, cut)).status, FrameStatus::Incomplete)
          << p << " cut at " << cut;
    }
    FrameScan followed = scan_response(p + "*1\n!1");
    EXPECT_EQ(followed.status, FrameStatus::Complete) << p;
    EXPECT_EQ(followed.length, p.size()) << p;
  }
}

TEST(ScanResponse, RejectsBrokenFraming) {
  for (const char* p : BROKEN) {
    EXPECT_EQ(scan_response(p).status, FrameStatus::Malformed) << p;
    EXPECT_EQ(scan_response(std::string(p) + "*1\n+1\na\n").status, FrameStatus::Malformed) << p;
  }
}

// Fed the bytes one more at a time, a framer that keeps its place must give at every length
// the verdict a fresh framer gives on the same bytes; after a verdict it starts over.
void expect_resumed_matches_fresh(std::string_view bytes) {
  ResponseFramer framer;
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string_view prefix = bytes.substr(0, n);
    const FrameScan resumed = framer.scan(prefix);
    const FrameScan fresh = scan_response(prefix);
    ASSERT_EQ(resumed.status, fresh.status) << bytes << " at " << n << " bytes";
    ASSERT_EQ(resumed.length, fresh.length) << bytes << " at " << n << " bytes";
  }
}

TEST(ResponseFramer, ResumedScanMatchesAFreshScanAtEveryLength) {
  for (const std::string& p : ANSWERS) {
    expect_resumed_matches_fresh(p);
    expect_resumed_matches_fresh(p + "*1\n!1");
  }
  for (const char* p : BROKEN) expect_resumed_matches_fresh(p);
}

TEST(ResponseFramer, StartsOverAfterEveryVerdictAndOnReset) {
  ResponseFramer framer;
  EXPECT_EQ(framer.scan("*1\n&2\n+1\na").status, FrameStatus::Incomplete);
  const FrameScan first = framer.scan("*1\n&2\n+1\na\n:1\n5\n");
  EXPECT_EQ(first.status, FrameStatus::Complete);
  EXPECT_EQ(first.length, 16u);

  // The next answer's bytes start at offset 0 of the next buffer.
  EXPECT_EQ(framer.scan("*1\n+2\nab").status, FrameStatus::Incomplete);
  EXPECT_EQ(framer.scan("*1\n+2\nabX").status, FrameStatus::Malformed);
  const FrameScan after_malformed = framer.scan("*1\n!1\n0\n");
  EXPECT_EQ(after_malformed.status, FrameStatus::Complete);
  EXPECT_EQ(after_malformed.length, 8u);

  // Halfway through a long string, the buffer is replaced by a short answer.
  EXPECT_EQ(framer.scan("*1\n+100\nabc").status, FrameStatus::Incomplete);
  framer.reset();
  const FrameScan after_reset = framer.scan("*1\n:1\n7\n");
  EXPECT_EQ(after_reset.status, FrameStatus::Complete);
  EXPECT_EQ(after_reset.length, 8u);
}

TEST(ScanResponse, HugeAnnouncedLengthWaitsForBytesInsteadOfReading) {
  EXPECT_EQ(scan_response("*1\n+1000000000000\nabc").status, FrameStatus::Incomplete);
}

TEST(ScanResponse, DeepNestingNeedsNoStack) {
  std::string deep = "*1\n";
  for (int i = 0; i < 200000; ++i) deep += "&1\n";
  deep += "+0\n\n";
  FrameScan scan = scan_response(deep);
  EXPECT_EQ(scan.status, FrameStatus::Complete);
  EXPECT_EQ(scan.length, deep.size());
}

// 16 MiB of small elements: found and skipped one by one, they make every fresh scan of a
// prefix cost as much as the prefix, unlike one long string whose length skips its content.
std::string many_small_elements_answer() {
  constexpr std::size_t TOTAL = 16u << 20;
  std::string body;
  std::size_t count = 0;
  for (; body.size() < TOTAL; ++count) {
    switch (count % 4) {
      case 0:
        body += "+2\nk";
        body += static_cast<char>('a' + count % 26);
        body += '\n';
        break;
      case 1:
        body += "!1\n1\n";
        break;
      case 2:
        body += ":3\n" + std::to_string(100 + count % 900) + "\n";
        break;
      default:
        body += "&1\n_2\n+1\nx\n+0\n\n";
        break;
    }
  }
  return "*1\n&" + std::to_string(count) + "\n" + body;
}

TEST(ResponseFramer, LargeAnswerArrivingOneByteAtATimeIsFramedAtItsLastByte) {
  const std::string answer = many_small_elements_answer();
  const std::string_view bytes(answer);
  ResponseFramer framer;
  std::size_t n = 1;
  FrameScan scan{FrameStatus::Incomplete, 0};
  for (; n <= bytes.size(); ++n) {
    scan = framer.scan(bytes.substr(0, n));
    if (scan.status != FrameStatus::Incomplete) break;
  }
  EXPECT_EQ(n, bytes.size()) << "a verdict before the last byte";
  EXPECT_EQ(scan.status, FrameStatus::Complete);
  EXPECT_EQ(scan.length, bytes.size());
}

}  // namespace
}  // namespace korbench
