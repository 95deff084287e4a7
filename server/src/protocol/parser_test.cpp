/*
 * Checks parse() against tables of literal packets and against longer packets built in code. Each
 * table row goes through parse_bytes, which renders the outcome with show, so one string
 * comparison covers the kind of query, its decoded values and the consumed length, or else the
 * failure kind. Tests that need the result itself, such as the walk along a stream or down nested
 * arrays, call parse directly and use consumed and the variants. The tests share no mutable state,
 * so they may run in any order.
 */
#include "protocol/parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kord::protocol {
namespace {

// Results are compared through a readable rendering: texts are quoted with LF shown as \n and
// other non-printable bytes as \xNN, so every expected byte stays visible in the tables.
//   S'text'  String        U42      UnsignedInt      F['a','b']  FlatArray      A[...]  Array
//   "Single <element> @<consumed>", "Pipelined <element> <element> ... @<consumed>",
//   or the failure kind by name.
std::string quote(std::string_view text) {
  std::string out = "'";
  // Reading bytes as unsigned char keeps 0xFF at 255. As a signed char it would be widened to a
  // negative int and printed as eight hex digits instead of two.
  for (const unsigned char c : text) {
    // The quote and the backslash are escaped further down as well, so renderings stay
    // unambiguous: an LF gives \n, while a real backslash followed by the letter n gives \x5Cn.
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F || c == '\'' || c == '\\') {
      // An escape is four characters plus the terminating zero, so it fits with room to spare.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

std::string show(const Element& element);

// The caller supplies the item renderer because nested elements need show while flat items need
// quote. The comma goes in front of each item but the first, so an empty list renders as [].
template <typename List, typename Show>
std::string show_list(const List& items, Show&& show_item) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += show_item(items[i]);
  }
  return out + "]";
}

// The letter in front keeps alternatives apart that would otherwise look alike: the text 7 is S'7'
// and the integer 7 is U7, an empty Array is A[] and an empty FlatArray is F[]. Arrays recurse
// through show_list, so the rendering has the depth of the value.
std::string show(const Element& element) {
  struct Visitor {
    std::string operator()(const Array& a) const {
      return "A" + show_list(a, [](const Element& e) { return show(e); });
    }
    std::string operator()(const std::string& s) const { return "S" + quote(s); }
    std::string operator()(std::uint64_t v) const { return "U" + std::to_string(v); }
    std::string operator()(const FlatArray& f) const { return "F" + show_list(f, quote); }
  };
  return std::visit(Visitor{}, element.value);
}

const char* failure_name(ParseFailure failure) {
  switch (failure) {
    case ParseFailure::Incomplete: return "Incomplete";
    case ParseFailure::BadFraming: return "BadFraming";
    case ParseFailure::EmptyPacket: return "EmptyPacket";
    case ParseFailure::BadNumber: return "BadNumber";
    case ParseFailure::UnknownType: return "UnknownType";
  }
  // Reached by a value without a case above. No table row expects this text, so such a failure
  // shows up as a mismatch instead of passing unnoticed.
  return "?";
}

// A failure renders as its bare name, since there is no consumed length to report. On success the
// length is part of the text, so a row fails when the values are right but the parser stopped at
// the wrong byte. The HEYA packet has lines of 3, 3, 3 and 5 bytes, hence @14.
std::string show(const std::expected<Parsed, ParseFailure>& result) {
  if (!result) return failure_name(result.error());
  std::string out;
  if (const auto* single = std::get_if<Single>(&result->query)) {
    out = "Single " + show(single->element);
  } else {
    out = "Pipelined";
    for (const auto& e : std::get<Pipelined>(result->query).elements) out += " " + show(e);
  }
  return out + " @" + std::to_string(result->consumed);
}

// Parses a heap copy of exactly the given bytes, so a read past the end is caught by the
// address sanitizer rather than landing on a string's terminating zero.
std::string parse_bytes(std::string_view bytes) {
  // For an empty input, data() may be null with a size of zero, so the empty_buffer row also
  // covers a span that must not be dereferenced.
  const std::vector<char> exact(bytes.begin(), bytes.end());
  return show(parse(std::span<const char>(exact.data(), exact.size())));
}

// The name becomes part of a test name, so it must be unique within its table and use only
// letters, digits and underscores. The input is converted from a plain literal and would end at an
// embedded zero byte; a row needing one must construct the string with an explicit length.
struct Case {
  const char* name;
  std::string input;
  const char* expected;
};

// Failing cases are reported by name rather than as raw object bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One fixture serves the four tables. Each instantiation adds its own prefix, so the same row name
// may appear in different tables.
class ParseTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTable, GivesExactResultAndConsumedLength) {
  EXPECT_EQ(parse_bytes(GetParam().input), GetParam().expected)
      << "input " << quote(GetParam().input);
}

// Gives tests names such as Header/ParseTable.GivesExactResultAndConsumedLength/star_alone in
// place of row numbers, so a row can be selected by name and keeps its name when others are
// inserted before it.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// A count stays open until its LF arrives, but a byte that is not a digit settles the matter at
// once: *12 is Incomplete while *1x is already BadNumber. Twenty nines exceed the largest 64-bit
// value, 18446744073709551615, and are BadNumber too. A header line without digits is expected to
// be Incomplete, unlike the empty size lines after an element symbol in the next tables, which are
// BadFraming.
const Case HEADER_CASES[] = {
    {"empty_buffer", "", "Incomplete"},
    {"star_alone", "*", "Incomplete"},
    {"star_one", "*1", "Incomplete"},
    {"header_without_element", "*1\n", "Incomplete"},
    {"header_line_only_star", "*\n+1\na\n", "Incomplete"},
    {"zero_count", "*0\n", "EmptyPacket"},
    {"zero_count_leading_zeros", "*000\n_0\n", "EmptyPacket"},
    {"hash_first", "#1\n", "BadFraming"},
    {"dollar_first", "$1\n_1\n+3\nGET\n", "BadFraming"},
    {"three_lfs", "\n\n\n", "BadFraming"},
    {"leading_lf_then_packet", "\n*1\n_0\n", "BadFraming"},
    {"count_with_letter", "*1x\n", "BadNumber"},
    {"count_twenty_nines", "*99999999999999999999\n_0\n", "BadNumber"},
    {"count_letter_before_lf_arrives", "*1x", "BadNumber"},
    {"count_without_lf", "*12", "Incomplete"},
    // Without its LF a zero may still be the first digit of "001".
    {"zero_count_without_lf", "*00", "Incomplete"},
};
INSTANTIATE_TEST_SUITE_P(Header, ParseTable, ::testing::ValuesIn(HEADER_CASES), case_name);

// Consumed lengths count wire bytes, not decoded ones. In byte_ff_replaced the lines take 3, 3, 3
// and 2 bytes, giving @11, although the single byte FF decodes to the three bytes of U+FFFD.
// Leading zeros count as well: leading_zeros_everywhere is 5 + 5 + 4 + 4 + 3 + 2 = 23. Content is
// cut by its announced length, so an LF or a star inside it has no special meaning.
const Case QUERY_CASES[] = {
    {"heya", "*1\n_1\n+4\nHEYA\n", "Single F['HEYA'] @14"},
    {"name_case_kept", "*1\n_1\n+4\nheya\n", "Single F['heya'] @14"},
    {"unknown_name_still_parses", "*1\n_1\n+3\nFOO\n", "Single F['FOO'] @13"},
    {"get", "*1\n_1\n+3\nGET\n", "Single F['GET'] @13"},
    {"set_x_100", "*1\n_3\n+3\nSET\n+1\nx\n+3\n100\n", "Single F['SET','x','100'] @25"},
    {"empty_flat_array", "*1\n_0\n", "Single F[] @6"},
    {"empty_string_item", "*1\n_1\n+0\n\n", "Single F[''] @10"},
    {"lf_inside_content", "*1\n_1\n+3\na\nb\n", "Single F['a\\nb'] @13"},
    {"star_inside_content", "*1\n_1\n+3\n*1\n\n", "Single F['*1\\n'] @13"},
    {"leading_zeros_everywhere", "*001\n_002\n+03\nGET\n+1\nx\n",
     "Single F['GET','x'] @23"},
    {"byte_ff_replaced", "*1\n_1\n+1\n\xFF\n", "Single F['\\xEF\\xBF\\xBD'] @11"},
    {"valid_utf8_kept", "*1\n_1\n+2\n\xC3\xA9\n", "Single F['\\xC3\\xA9'] @12"},
    {"length_with_letter", "*1\n_1\n+3x\nGET\n", "BadNumber"},
    {"item_count_with_letter", "*1\n_1y\n", "BadNumber"},
    {"length_letter_before_lf_arrives", "*1\n_1\n+3x", "BadNumber"},
    {"item_not_string", "*1\n_1\n:1\n5\n", "UnknownType"},
    {"item_is_flat_array", "*1\n_1\n_0\n", "UnknownType"},
    // The item symbol is looked at before anything after it.
    {"item_symbol_checked_first", "*1\n_2\n:", "UnknownType"},
    {"items_missing", "*1\n_2\n+1\na\n", "Incomplete"},
    {"item_count_without_lf", "*1\n_1", "Incomplete"},
    // Not taken as an empty list: the count may still become "05".
    {"zero_item_count_without_lf", "*1\n_0", "Incomplete"},
    {"item_count_lf_missing_content", "*1\n_1\n", "Incomplete"},
    {"string_content_short", "*1\n_1\n+5\nab", "Incomplete"},
    {"string_terminator_wrong", "*1\n_1\n+1\naX", "BadFraming"},
    {"empty_length_line", "*1\n_1\n+\n\n", "BadFraming"},
    {"empty_item_count_line", "*1\n_\n", "BadFraming"},
};
INSTANTIATE_TEST_SUITE_P(FlatQuery, ParseTable, ::testing::ValuesIn(QUERY_CASES), case_name);

// The number after a colon is how many digits follow, not the value: :2 and then 42 is the integer
// 42. That count may exceed twenty, since uint_many_leading_zeros_fit reads 25 digits as 1; what
// must fit in 64 bits is the value. A terminator is judged once the announced content is present,
// so five announced bytes with two received are Incomplete, while a full hello followed by X is
// BadFraming. In string_huge_length, adding one to the length for the LF would wrap to zero, so
// the row guards the bounds check.
const Case ELEMENT_CASES[] = {
    {"string", "*1\n+3\nGET\n", "Single S'GET' @10"},
    {"string_incomplete", "*1\n+5\nhello", "Incomplete"},
    {"string_complete", "*1\n+5\nhello\n", "Single S'hello' @12"},
    {"string_x_for_lf", "*1\n+5\nhelloX", "BadFraming"},
    {"string_empty", "*1\n+0\n\n", "Single S'' @7"},
    {"string_short_content_decides", "*1\n+5\nab", "Incomplete"},
    {"string_huge_length", "*1\n+18446744073709551615\nabc\n", "Incomplete"},
    {"length_twenty_nines", "*1\n+99999999999999999999\n", "BadNumber"},
    {"uint_zero_digits", "*1\n:0\n\n", "Incomplete"},
    {"uint_42", "*1\n:2\n42\n", "Single U42 @9"},
    {"uint_zero", "*1\n:1\n0\n", "Single U0 @8"},
    {"uint_leading_zeros", "*1\n:3\n007\n", "Single U7 @10"},
    {"uint_many_leading_zeros_fit", "*1\n:25\n0000000000000000000000001\n", "Single U1 @33"},
    {"uint_max", "*1\n:20\n18446744073709551615\n", "Single U18446744073709551615 @28"},
    {"uint_max_plus_one", "*1\n:20\n18446744073709551616\n", "BadNumber"},
    {"uint_twenty_nines", "*1\n:20\n99999999999999999999\n", "BadNumber"},
    {"uint_21_digits", "*1\n:21\n100000000000000000000\n", "BadNumber"},
    {"uint_letter", "*1\n:2\n4a\n", "BadNumber"},
    {"uint_digits_incomplete", "*1\n:2\n4", "Incomplete"},
    {"uint_terminator_missing", "*1\n:2\n42", "Incomplete"},
    {"uint_terminator_wrong", "*1\n:2\n42X", "BadFraming"},
    {"uint_empty_digit_count_line", "*1\n:\n", "BadFraming"},
    {"array_string_and_empty_array", "*1\n&2\n+1\na\n&0\n", "Single A[S'a',A[]] @14"},
    {"array_of_mixed", "*1\n&3\n:1\n7\n_1\n+1\nk\n&1\n+0\n\n",
     "Single A[U7,F['k'],A[S'']] @26"},
    {"array_count_letter", "*1\n&1x\n", "BadNumber"},
    {"array_items_missing", "*1\n&2\n+1\na\n", "Incomplete"},
    {"array_item_unknown", "*1\n&1\n#", "UnknownType"},
    {"empty_array_count_line", "*1\n&\n", "BadFraming"},
    {"response_code_symbol", "*1\n!1\n0\n", "UnknownType"},
    {"unknown_symbol", "*1\n#1\n", "UnknownType"},
    {"lf_as_symbol", "*1\n\n", "UnknownType"},
};
INSTANTIATE_TEST_SUITE_P(Element, ParseTable, ::testing::ValuesIn(ELEMENT_CASES), case_name);

// After the last announced element the buffer must end or continue with a star. The star is not
// consumed: followed_by_next_header reports 13 of its 16 bytes and leaves the rest for the next
// call. With the huge counts the parser has to run out of bytes and answer Incomplete, as it would
// for any short packet.
const Case STREAM_CASES[] = {
    {"pipelined_two", "*2\n_1\n+1\na\n_0\n", "Pipelined F['a'] F[] @14"},
    {"pipelined_second_missing", "*2\n_0\n", "Incomplete"},
    {"pipelined_second_unknown", "*2\n_0\n#", "UnknownType"},
    {"followed_by_next_header", "*1\n_1\n+3\nGET\n*1\n", "Single F['GET'] @13"},
    {"followed_by_star_alone", "*1\n_1\n+3\nGET\n*", "Single F['GET'] @13"},
    {"followed_by_x", "*1\n_1\n+3\nGET\nX", "BadFraming"},
    {"followed_by_lf", "*1\n_1\n+3\nGET\n\n", "BadFraming"},
    {"pipelined_followed_by_x", "*2\n_0\n_0\nX", "BadFraming"},
    // A huge announced count reserves only what the bytes present could hold.
    {"huge_packet_count", "*18446744073709551615\n_0\n", "Incomplete"},
    {"huge_item_count", "*1\n_99999999999\n", "Incomplete"},
    {"huge_item_count_with_items", "*1\n_18446744073709551615\n+1\na\n+1\nb\n", "Incomplete"},
    {"huge_array_count", "*1\n&18446744073709551615\n&0\n", "Incomplete"},
    {"huge_nested_counts", "*1\n&99999999999\n&99999999999\n&99999999999\n", "Incomplete"},
};
INSTANTIATE_TEST_SUITE_P(Stream, ParseTable, ::testing::ValuesIn(STREAM_CASES), case_name);

// Every proper prefix of a valid packet asks for more bytes; the whole packet parses and is
// consumed exactly. This is how packets arriving in pieces are read.
TEST(ParsePieces, EveryPrefixIsIncompleteAndTheWholeSucceeds) {
  // In lf_in_content five LFs follow the last size digit: one ends the size line, three are
  // content and one is the terminator. A reader that searched for an LF instead of counting would
  // accept a prefix of it.
  const Case packets[] = {
      {"set", "*1\n_3\n+3\nSET\n+8\nkey00001\n+8\nval00001\n",
       "Single F['SET','key00001','val00001'] @37"},
      {"empty_flat_array", "*1\n_0\n", "Single F[] @6"},
      {"lf_in_content", "*1\n_2\n+3\nGET\n+3\n\n\n\n\n", "Single F['GET','\\n\\n\\n'] @20"},
      {"multibyte", "*1\n_1\n+4\n\xF0\x9F\x98\x80\n", "Single F['\\xF0\\x9F\\x98\\x80'] @14"},
      {"nested", "*1\n&2\n&1\n:2\n10\n&0\n", "Single A[A[U10],A[]] @18"},
      {"pipelined", "*2\n_1\n+4\nHEYA\n&0\n", "Pipelined F['HEYA'] A[] @17"},
      {"leading_zeros", "*01\n_01\n+02\nab\n", "Single F['ab'] @15"},
  };
  for (const auto& packet : packets) {
    SCOPED_TRACE(packet.name);
    // Starts with the empty prefix and stops one byte short of the whole packet, the first length
    // at which success is due.
    for (std::size_t len = 0; len < packet.input.size(); ++len) {
      ASSERT_EQ(parse_bytes(std::string_view(packet.input).substr(0, len)), "Incomplete")
          << "prefix of " << len << " bytes";
    }
    EXPECT_EQ(parse_bytes(packet.input), packet.expected);
  }
}

TEST(ParsePieces, BackToBackPacketsParseOneAtATime) {
  const std::string stream = "*1\n_1\n+4\nHEYA\n*1\n_2\n+3\nGET\n+1\nx\n*1\n:1\n9\n";
  std::string_view rest = stream;
  std::vector<std::string> seen;
  // Each pass offers the whole remainder, so the first two packets are parsed with a following
  // star in view and the third at the end of the buffer. Their lengths, 14, 18 and 8, add up to
  // the 40 bytes of the stream.
  while (!rest.empty()) {
    const std::vector<char> exact(rest.begin(), rest.end());
    const auto result = parse(std::span<const char>(exact.data(), exact.size()));
    // Has to leave the test on failure: the lines below read the result's value, and without a
    // consumed length the loop could not advance.
    ASSERT_TRUE(result.has_value()) << failure_name(result.error());
    seen.push_back(show(result));
    rest.remove_prefix(result->consumed);
  }
  const std::vector<std::string> expected = {
      "Single F['HEYA'] @14", "Single F['GET','x'] @18", "Single U9 @8"};
  EXPECT_EQ(seen, expected);
}

// Builds arrays of one item each around the integer 1. A depth of 2 gives *1, &1, &1, :1, 1, each
// ended by LF; a depth of 0 gives the bare integer.
std::string nested_arrays(std::size_t depth) {
  std::string packet = "*1\n";
  for (std::size_t i = 0; i < depth; ++i) packet += "&1\n";
  return packet + ":1\n1\n";
}

TEST(ParseNesting, DepthUpToTheLimitIsAccepted) {
  // The temporary string lives until the end of this statement, after parse has returned. The
  // result owns its texts and arrays, so it can be used afterwards.
  const auto result = parse(std::span<const char>(nested_arrays(MAX_NESTING)));
  ASSERT_TRUE(result.has_value());
  // Points into result, which is not modified during the walk, so stepping to a child keeps the
  // pointer valid. The integer at the bottom is not counted as a level: MAX_NESTING arrays with a
  // value inside them are still accepted.
  const Element* e = &std::get<Single>(result->query).element;
  for (std::size_t level = 0; level < MAX_NESTING; ++level) {
    const auto* array = std::get_if<Array>(&e->value);
    ASSERT_NE(array, nullptr) << "level " << level;
    ASSERT_EQ(array->size(), 1u);
    e = &array->front();
  }
  EXPECT_EQ(std::get<std::uint64_t>(e->value), 1u);
}

TEST(ParseNesting, DeeperNestingIsBadFramingWithoutExhaustingTheStack) {
  // The first depth pins the exact boundary. The second is a packet of about 300 kB that would
  // cost a hundred thousand nested calls if the limit were applied only after descending.
  for (const std::size_t depth : {MAX_NESTING + 1, std::size_t{100000}}) {
    EXPECT_EQ(parse_bytes(nested_arrays(depth)), "BadFraming") << "depth " << depth;
  }
}

TEST(ParseLargeInput, LongTextsAndManyItemsSurviveIntact) {
  const std::string value(100000, 'v');
  std::string packet = "*1\n_1001\n+3\nDEL\n";
  // Yields k0 to k998. With DEL in front and the long value behind, that makes the 1001 announced
  // items, and key number i lands at index i + 1, so k998 is at 999.
  for (int i = 0; i < 999; ++i) {
    std::string key = "k";
    key += std::to_string(i);
    packet.append("+").append(std::to_string(key.size())).append("\n").append(key).append("\n");
  }
  packet += "+100000\n" + value + "\n";
  const auto result = parse(std::span<const char>(packet));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->consumed, packet.size());
  const auto& items = std::get<FlatArray>(std::get<Single>(result->query).element.value);
  ASSERT_EQ(items.size(), 1001u);
  EXPECT_EQ(items[0], "DEL");
  EXPECT_EQ(items[1], "k0");
  EXPECT_EQ(items[999], "k998");
  EXPECT_EQ(items[1000], value);
}

// Damaged packets (bytes overwritten, dropped or cut off) never make the parser read outside
// the buffer or report more than it was given; a success always ends where the next packet may
// begin.
TEST(ParseDamaged, ArbitraryCorruptionStaysWithinTheBuffer) {
  const std::string seeds[] = {
      "*1\n_3\n+3\nSET\n+1\nx\n+3\n100\n",
      "*2\n&2\n:2\n42\n&1\n+2\n\xC3\xA9\n_1\n+0\n\n",
  };
  const char noise[] = {'*', '+', ':', '&', '_', '!', '\n', '0', '9', 'x', '\xFF', '\x80'};
  std::uint32_t seed = 7;
  auto next = [&seed](std::uint32_t bound) {
    // Unsigned arithmetic wraps by definition, so the fixed seed gives the same edits on every
    // platform. The low bits of such a generator repeat quickly, hence the shift before the
    // remainder. The bound must not be zero.
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string packet = seeds[round % 2];
    for (std::uint32_t edits = 1 + next(3); edits > 0; --edits) {
      const std::size_t at = next(static_cast<std::uint32_t>(packet.size()));
      switch (next(3)) {
        // The array holds single chars, so sizeof is also the number of entries.
        case 0: packet[at] = noise[next(sizeof noise)]; break;
        case 1: packet.erase(at, 1); break;
        default: packet.resize(at); break;
      }
      // Leaves the edit loop, not a switch. Another edit would call next with a size of zero and
      // divide by it. The empty packet is still parsed below.
      if (packet.empty()) break;
    }
    const std::vector<char> exact(packet.begin(), packet.end());
    const auto result = parse(std::span<const char>(exact.data(), exact.size()));
    // An edit may leave a valid packet or break it in many ways, so no particular failure is
    // expected; only successes make a claim that can be checked.
    if (!result) continue;
    ASSERT_LE(result->consumed, packet.size()) << quote(packet);
    if (result->consumed < packet.size()) {
      ASSERT_EQ(packet[result->consumed], '*') << quote(packet);
    }
  }
}

}  // namespace
}  // namespace kord::protocol
