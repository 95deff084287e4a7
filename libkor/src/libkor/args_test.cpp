/*
 * Checks the path from a typed line to its arguments, then to a Query, then to the bytes of a
 * packet. A table covers the splitting rules for quotes, white space and ill-formed UTF-8; the
 * later tests compare exact packet text and confirm that both ways of producing a packet agree.
 */
#include "libkor/args.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace libkor {
namespace {

using Args = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string line;
  Args expected;
};

// In the unpaired case no closing quote exists, so the quoted alternatives fail and the non-space
// run takes the quote and abc; the space then ends the match. In a"b c" the run starting at a
// swallows the first quote, so the space still separates.
const SplitCase SPLITS[] = {
    {"plain words", "SET x 100", {"SET", "x", "100"}},
    {"double quotes keep inner space", "SET x \"hello world\"", {"SET", "x", "hello world"}},
    {"single quotes keep inner space", "SET x 'hello world'", {"SET", "x", "hello world"}},
    {"apostrophe inside a word", "SET it's here", {"SET", "its", "here"}},
    {"quote in mid word removed", "don't", {"dont"}},
    {"quoted run joins following letters", "\"a\"b c", {"ab", "c"}},
    {"quote inside a word does not open a run", "a\"b c\"", {"ab", "c"}},
    {"unpaired quote", "\"abc def", {"abc", "def"}},
    {"mixed quotes", "'say \"hi\"' x", {"say hi", "x"}},
    {"empty line", "", {}},
    {"only white space", " \t  \t", {}},
    {"tabs separate", "GET\tx\t\ty", {"GET", "x", "y"}},
    {"no-break space separates", "GET\xC2\xA0x", {"GET", "x"}},
    {"ideographic space separates", "GET\xE3\x80\x80x", {"GET", "x"}},
    {"leading and trailing space", "  GET x  ", {"GET", "x"}},
    {"empty double-quoted pair", "SET \"\" x", {"SET", "", "x"}},
    {"empty single-quoted pair", "SET '' x", {"SET", "", "x"}},
    {"multibyte argument", "SET k \xC3\xA9", {"SET", "k", "\xC3\xA9"}},
    {"ill-formed UTF-8 becomes replacement characters",
     "SET k \xFF\xFE",
     {"SET", "k", "\xEF\xBF\xBD\xEF\xBF\xBD"}},
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitCases : public ::testing::TestWithParam<SplitCase> {};

// The rules are those of the pattern, not of a POSIX shell: a lone apostrophe is dropped and does
// not wait for a partner.
TEST_P(SplitCases, SplitsLikeTheShell) {
  EXPECT_EQ(split_into_args(GetParam().line), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Lines, SplitCases, ::testing::ValuesIn(SPLITS));

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(RawQuery, GetXIsTheExactPacket) {
  auto packet = into_raw_query("GET x");
  ASSERT_TRUE(packet);
  EXPECT_EQ(as_text(*packet), "*1\n_2\n+3\nGET\n+1\nx\n");
}

TEST(RawQuery, MatchesWhatTheQueryWrites) {
  const std::string line = "SET \"a b\" \xC3\xA9";
  auto query = turn_into_query(line);
  auto packet = into_raw_query(line);
  ASSERT_TRUE(query && packet);
  std::string written;
  // An empty error_code tests false and means success, both for the callback and for the result
  // checked here.
  ASSERT_FALSE(query->write_query_to([&](std::string_view piece) {
    written.append(piece);
    return std::error_code{};
  }));
  EXPECT_EQ(written, as_text(*packet));
  // Lengths count bytes, not characters: the single letter é is announced as 2.
  EXPECT_EQ(written, "*1\n_3\n+3\nSET\n+3\na b\n+2\n\xC3\xA9\n");
}

TEST(RawQuery, LineWithoutArgumentsGivesZeroCountPacket) {
  auto packet = into_raw_query(" \t");
  ASSERT_TRUE(packet);
  EXPECT_EQ(as_text(*packet), "*1\n_0\n");
}

// The quoted pair does match, but removing its quotes leaves an empty string, which the Query
// refuses.
TEST(RawQuery, EmptyArgumentIsRefused) {
  EXPECT_EQ(into_raw_query("SET \"\" x").error(), "Argument cannot be empty");
  EXPECT_EQ(turn_into_query("SET '' x").error(), "Argument cannot be empty");
}

TEST(TurnIntoQuery, AppendsEveryArgumentInOrder) {
  auto query = turn_into_query("mset a 1 b 2");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->arg_count(), 5u);
  // The body holds the items alone, without the header and item count that the full packet starts
  // with.
  EXPECT_EQ(query->body(), "+4\nmset\n+1\na\n+1\n1\n+1\nb\n+1\n2\n");
}

}  // namespace
}  // namespace libkor
