/*
 * Checks the decoder against a table of small packets, each paired with the exact result expected,
 * value and byte count or error. Three parameterized tests run over that table: one decodes the
 * whole input, one retries ever longer prefixes with a fresh parser, and one compares a single
 * resumed decoder with a fresh one at each length. Plain tests then cover what the table does not:
 * valid answers cut short, the nesting limit, and stepping through elements with a cursor. The
 * small builders and the comparison at the top let a row state its outcome in one expression.
 */
#include "korclient/decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>

namespace korclient {
namespace {

using namespace std::string_literals;
using Result = std::expected<Decoded, DecodeError>;
using K = RespCode::Kind;

// `consumed` counts from the packet's first byte, header included: "*1\n+5\nhello\n" is 3 header
// bytes, 3 for the size line and 6 for content and LF, so 12.
Result ok(Element e, std::size_t consumed) { return Decoded{Single{std::move(e)}, consumed}; }
Result err(DecodeError e) { return std::unexpected(e); }
Element code(K kind) { return Element(RespCode(kind)); }
// Builds the expected value for a code whose text is not one of the numbers 0 to 7; the text is
// kept as received, so "-1" and "256" come back unchanged.
Element error_string(std::string text) { return Element(RespCode::error_string(std::move(text))); }

// Two failures match only on the same error, two successes only on both value and consumed bytes.
// Checking the count matters because a decoder that returned the right value but stopped at the
// wrong byte would misplace the start of the next packet.
bool same(const Result& a, const Result& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return a->consumed == b->consumed && a->response == b->response;
}

// Gives the error's number or the consumed count, never the decoded value. When two results differ
// only in their value, both print the same text, so look at the case's input instead.
std::string show(const Result& r) {
  if (!r) return "error " + std::to_string(static_cast<int>(r.error()));
  return "value consuming " + std::to_string(r->consumed);
}

// One row of the table. `in_pieces` comes last with a default, so a row names it only to turn it
// off.
struct Case {
  const char* name;
  std::string input;
  Result expected;
  // Fed one byte at a time, the first result that is not Incomplete must equal `expected`.
  // Off where a complete packet is followed by trailing bytes: fed in pieces, the packet
  // completes before the trailing bytes arrive.
  bool in_pieces = true;
};

// Rows come in near pairs that pin a boundary. 18446744073709551615 is the largest 64-bit value
// and is accepted, while one more is BadNumber. As a string length that same maximum is valid, so
// the decoder waits and answers Incomplete; 99999999999999999999 does not fit and fails at once.
// Array counts far beyond the input must also end as Incomplete: with 5 bytes left after the size
// line, room is reserved for at most 5 items. Lengths count bytes on the wire, so the invalid byte
// in "a\xFFb" counts as one although its replacement takes three.
const Case CASES[] = {
    {"header alone", "*1\n", err(DecodeError::Incomplete)},
    {"two bytes", "*1", err(DecodeError::Incomplete)},
    {"empty buffer", "", err(DecodeError::Incomplete)},
    {"header only a star", "*\n+1\na\n", err(DecodeError::BadNumber)},
    {"zero count", "*0\n", err(DecodeError::EmptyResponse)},
    {"zero count with leading zeros", "*000\n", err(DecodeError::EmptyResponse)},
    {"wrong first byte", "#1\n+1\na\n", err(DecodeError::BadFraming)},
    {"starts with LF", "\n*1\n+1\na\n", err(DecodeError::BadFraming)},
    {"count not a number", "*1x\n", err(DecodeError::BadNumber)},
    {"string", "*1\n+5\nhello\n", ok(Element("hello"s), 12)},
    {"string without final LF", "*1\n+5\nhello", err(DecodeError::Incomplete)},
    {"string with X for final LF", "*1\n+5\nhelloX", err(DecodeError::BadFraming)},
    {"empty string", "*1\n+0\n\n", ok(Element(""s), 7)},
    {"string holding LF", "*1\n+3\na\nb\n", ok(Element("a\nb"s), 10)},
    {"string length leading zeros", "*1\n+0002\nab\n", ok(Element("ab"s), 12)},
    {"string length not a number", "*1\n+3x\nabc\n", err(DecodeError::BadNumber)},
    {"string length overflows", "*1\n+99999999999999999999\n", err(DecodeError::BadNumber)},
    {"string longer than buffer", "*1\n+18446744073709551615\nab", err(DecodeError::Incomplete)},
    {"bad UTF-8 replaced",
     "*1\n+3\na\xFF"
     "b\n",
     ok(Element("a\xEF\xBF\xBD"
                "b"s),
        10)},
    {"truncated sequence replaced once", "*1\n+3\n\xE2\x82z\n", ok(Element("\xEF\xBF\xBDz"s), 10)},
    {"zero-length integer", "*1\n:0\n\n", err(DecodeError::Incomplete)},
    {"integer", "*1\n:2\n42\n", ok(Element(std::uint64_t{42}), 9)},
    {"integer zero", "*1\n:1\n0\n", ok(Element(std::uint64_t{0}), 8)},
    {"largest integer", "*1\n:20\n18446744073709551615\n",
     ok(Element(std::uint64_t{18446744073709551615u}), 28)},
    {"integer one past largest", "*1\n:20\n18446744073709551616\n", err(DecodeError::BadNumber)},
    {"integer of 21 digits", "*1\n:21\n100000000000000000000\n", err(DecodeError::BadNumber)},
    {"integer with letter", "*1\n:2\n4a\n", err(DecodeError::BadNumber)},
    {"integer without final LF", "*1\n:2\n42", err(DecodeError::Incomplete)},
    {"integer with bad terminator", "*1\n:2\n42X", err(DecodeError::BadFraming)},
    {"code 0", "*1\n!1\n0\n", ok(code(K::Okay), 8)},
    {"code 1", "*1\n!1\n1\n", ok(code(K::NotFound), 8)},
    {"code 2", "*1\n!1\n2\n", ok(code(K::OverwriteError), 8)},
    {"code 3", "*1\n!1\n3\n", ok(code(K::ActionError), 8)},
    {"code 4", "*1\n!1\n4\n", ok(code(K::PacketError), 8)},
    {"code 5", "*1\n!1\n5\n", ok(code(K::ServerError), 8)},
    {"code 6", "*1\n!1\n6\n", ok(code(K::OtherError), 8)},
    {"code 7", "*1\n!1\n7\n", ok(code(K::Wrongtype), 8)},
    {"code +5", "*1\n!2\n+5\n", ok(code(K::ServerError), 9)},
    {"code 007", "*1\n!3\n007\n", ok(code(K::Wrongtype), 10)},
    {"code 8", "*1\n!1\n8\n", ok(error_string("8"), 8)},
    {"code 255", "*1\n!3\n255\n", ok(error_string("255"), 10)},
    {"code 256", "*1\n!3\n256\n", ok(error_string("256"), 10)},
    {"code -1", "*1\n!2\n-1\n", ok(error_string("-1"), 9)},
    {"code lone sign", "*1\n!1\n+\n", ok(error_string("+"), 8)},
    {"code abc", "*1\n!3\nabc\n", ok(error_string("abc"), 10)},
    {"code empty", "*1\n!0\n\n", ok(error_string(""), 7)},
    {"code text", "*1\n!14\nUnknown action\n", ok(error_string("Unknown action"), 22)},
    {"code without final LF", "*1\n!1\n0", err(DecodeError::Incomplete)},
    {"flat array", "*1\n_2\n+1\na\n+1\nb\n", ok(Element(FlatArray{"a", "b"}), 16)},
    {"empty flat array", "*1\n_0\n", ok(Element(FlatArray{}), 6)},
    {"empty flat array before its LF", "*1\n_0", err(DecodeError::Incomplete)},
    {"flat array with integer item", "*1\n_1\n:1\n5\n", err(DecodeError::UnknownType)},
    {"flat array short of items", "*1\n_2\n+1\na\n", err(DecodeError::Incomplete)},
    {"array nests", "*1\n&2\n+1\na\n&0\n", ok(Element(Array{Element("a"s), Element(Array{})}), 14)},
    {"array before inner LF", "*1\n&2\n+1\na\n&0", err(DecodeError::Incomplete)},
    {"array of mixed items", "*1\n&3\n+1\nx\n!1\n1\n:1\n9\n",
     ok(Element(Array{Element("x"s), code(K::NotFound), Element(std::uint64_t{9})}), 21)},
    {"array announcing more than present", "*1\n&18446744073709551615\n+1\na\n",
     err(DecodeError::Incomplete)},
    {"flat array announcing more than present", "*1\n_18446744073709551615\n+1\na\n",
     err(DecodeError::Incomplete)},
    {"array count not a number", "*1\n&z\n", err(DecodeError::BadNumber)},
    // A size line that has reached its LF with no digits can never become a number.
    {"empty string length", "*1\n+\n", err(DecodeError::BadNumber)},
    {"empty string length before content", "*1\n+\nab\n", err(DecodeError::BadNumber)},
    {"empty integer length", "*1\n:\n", err(DecodeError::BadNumber)},
    {"empty code length", "*1\n!\n", err(DecodeError::BadNumber)},
    {"empty array count", "*1\n&\n", err(DecodeError::BadNumber)},
    {"empty flat array count", "*1\n_\n", err(DecodeError::BadNumber)},
    {"empty flat array item length", "*1\n_2\n+1\na\n+\n", err(DecodeError::BadNumber)},
    {"empty length inside nested array", "*1\n&1\n&1\n!\n", err(DecodeError::BadNumber)},
    {"empty length of second pipelined element", "*2\n+1\na\n:\n", err(DecodeError::BadNumber)},
    {"unknown type", "*1\n?1\na\n", err(DecodeError::UnknownType)},
    {"unknown type inside array", "*1\n&1\n#\n", err(DecodeError::UnknownType)},
    {"trailing packet start kept", "*1\n+1\na\n*1\n", ok(Element("a"s), 8), false},
    {"trailing garbage", "*1\n+1\na\nX", err(DecodeError::BadFraming), false},
    {"pipelined", "*2\n+1\na\n:1\n7\n",
     Decoded{Pipelined{{Element("a"s), Element(std::uint64_t{7})}}, 13}},
    {"pipelined with bad second element", "*2\n+1\na\n?", err(DecodeError::UnknownType)},
    {"pipelined count beyond bytes", "*99999999999\n+1\na\n", err(DecodeError::Incomplete)},
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecoderCases : public ::testing::TestWithParam<Case> {};

TEST_P(DecoderCases, DecodesWholeBuffer) {
  const Case& c = GetParam();
  const Result got = Parser(c.input).parse();
  EXPECT_TRUE(same(got, c.expected)) << c.name << ": got " << show(got);
}

// Shows that a verdict is neither given too early nor changed by how the bytes arrive. Each step
// decodes a longer prefix from byte 0 with a new parser and stops at the first result other than
// Incomplete.
TEST_P(DecoderCases, DecodesByteByByte) {
  const Case& c = GetParam();
  if (!c.in_pieces) GTEST_SKIP() << "trailing bytes arrive after the packet is complete";
  Result first = err(DecodeError::Incomplete);
  // The bound includes the full size, so the last try sees the whole input. Rows that expect
  // Incomplete run to that end and are compared with the last result.
  for (std::size_t n = 0; n <= c.input.size(); ++n) {
    first = Parser(std::string_view(c.input).substr(0, n)).parse();
    if (!first && first.error() == DecodeError::Incomplete) continue;
    break;
  }
  EXPECT_TRUE(same(first, c.expected)) << c.name << ": got " << show(first);
}

// A decoder that keeps its place while the buffer grows byte by byte must give, at every
// length, the verdict a fresh decoder gives on the same bytes; after a verdict it starts over.
TEST_P(DecoderCases, ResumedDecodingMatchesAFreshDecodeAtEveryLength) {
  const Case& c = GetParam();
  // One decoder serves all lengths, even past a verdict. For "*1\n+1\na\nX" it returns the value
  // at 8 bytes, starts over, and at 9 bytes reads again from byte 0 and reports BadFraming, as a
  // fresh decoder does. That is why rows with `in_pieces` off need no skip here.
  ResponseDecoder decoder;
  for (std::size_t n = 0; n <= c.input.size(); ++n) {
    // Each prefix views the same string from its start, which meets the decoder's condition that
    // earlier bytes stay in place between calls.
    const std::string_view prefix = std::string_view(c.input).substr(0, n);
    const Result resumed = decoder.decode(prefix);
    const Result fresh = Parser(prefix).parse();
    ASSERT_TRUE(same(resumed, fresh))
        << c.name << " at " << n << " bytes: got " << show(resumed) << ", fresh " << show(fresh);
  }
}

// Runs each row through all the DecoderCases tests, with the row's name as the test's suffix.
INSTANTIATE_TEST_SUITE_P(Packets, DecoderCases, ::testing::ValuesIn(CASES),
                         [](const auto& param_info) {
                           std::string name = param_info.param.name;
                           for (char& ch : name) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // names must be unique. "code 5" becomes code_5 and "code +5" becomes
                             // code__5; two rows that differ only in which punctuation they use
                             // would collide.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Valid answers whose every line, the header's count included, could still grow: a count or
// length is only known at its LF, so none of their proper prefixes may be taken as a verdict.
const char* const WHOLE_ANSWERS[] = {
    "*001\n+1\na\n",
    "*01\n!1\n0\n",
    "*0001\n:1\n7\n",
    "*002\n+1\na\n:1\n7\n",
    "*10\n!1\n1\n!1\n1\n!1\n1\n!1\n1\n!1\n1\n!1\n1\n!1\n1\n!1\n1\n!1\n1\n!1\n1\n",
    "*1\n+005\nhello\n",
    "*1\n+0\n\n",
    "*1\n:02\n42\n",
    "*1\n:1\n0\n",
    "*1\n!014\nUnknown action\n",
    "*1\n&00\n",
    "*1\n&02\n+1\na\n!1\n1\n",
    "*1\n&1\n&1\n&0\n",
    "*1\n_00\n",
    "*1\n_02\n+1\na\n+01\nb\n",
    "*1\n&2\n_1\n+1\nk\n&1\n:2\n10\n",
    // Content that looks like an empty size line is content: only lines are checked for digits.
    "*1\n+2\n+\n\n",
    "*1\n&2\n+4\n*\n:\n\n!2\n_\n\n",
};

// Guards against judging a line before its LF. Cut to "*00", the answer "*001\n..." would look
// like a zero count, yet it must still be Incomplete.
TEST(Decoder, EveryProperPrefixOfAnAnswerIsIncomplete) {
  for (const char* answer : WHOLE_ANSWERS) {
    const std::string_view whole(answer);
    const Result full = Parser(whole).parse();
    // The uncut answer must decode and use up all its bytes first; otherwise a malformed entry
    // could make the prefix checks below meaningless.
    ASSERT_TRUE(full && full->consumed == whole.size()) << whole << ": got " << show(full);
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const Result part = Parser(whole.substr(0, n)).parse();
      EXPECT_TRUE(same(part, err(DecodeError::Incomplete)))
          << whole << " cut to " << n << " bytes: got " << show(part);
    }
  }
}

// Pins the limit from both sides. With MAX_NESTING arrays open, the next '&' is refused at its
// symbol, before its size line is read.
TEST(Decoder, NestingBeyondLimitIsRefusedWithoutRecursingFurther) {
  std::string deep = "*1\n";
  for (std::size_t i = 0; i < MAX_NESTING + 1; ++i) deep += "&1\n";
  deep += "+1\na\n";
  const Result got = Parser(deep).parse();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), DecodeError::TooDeep);

  // Exactly MAX_NESTING arrays of one item each are accepted; the single string inside completes
  // all of them in turn, innermost first.
  std::string allowed = "*1\n";
  for (std::size_t i = 0; i < MAX_NESTING; ++i) allowed += "&1\n";
  allowed += "+1\na\n";
  EXPECT_TRUE(Parser(allowed).parse());
}

// Each element takes 5 bytes, so the cursor goes from 0 to 5 to 10. The ':' right after the first
// element is fine here, whereas after a whole packet only '*' may follow.
TEST(Decoder, ParsesNextElementFromCursorOnward) {
  Parser parser("+1\na\n:1\n3\n");
  auto first = parser.parse_next_element();
  auto second = parser.parse_next_element();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, Element("a"s));
  EXPECT_EQ(*second, Element(std::uint64_t{3}));
  // The cursor now stands at the end, so the parser sees an empty view and asks for more bytes.
  EXPECT_EQ(parser.parse_next_element().error(), DecodeError::Incomplete);
}

}  // namespace
}  // namespace korclient
