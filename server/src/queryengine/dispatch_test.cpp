// The dispatcher and execute_query, driven with raw packet bytes through the real parser.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "queryengine/test_session.h"

namespace kord::queryengine {
namespace {

using testing::query_packet;
using testing::Session;

// The label in what goes into the failure trace, since the packets themselves are hard to tell
// apart.
struct RawCase {
  std::string_view what;
  std::string_view packet;
  std::string_view answer;
};

// Each packet is answered on a table holding only k = v.
TEST(Dispatch, AnswersRawPacketsExactly) {
  // In the answers, ! introduces a response code written like a string, with its length first: the
  // 14 in front of Unknown action is the length of that text. The shape is judged before the name,
  // so a plain string GET gets code 7 rather than the unknown-action text, and an empty flat array
  // has its own code, 4. SET with a missing value is recognised by name and then refused with 3.
  const RawCase cases[] = {
      {"HEYA", "*1\n_1\n+4\nHEYA\n", "*1\n+4\nHEY!\n"},
      {"lower-case name", "*1\n_1\n+4\nheya\n", "*1\n+4\nHEY!\n"},
      {"mixed-case name", "*1\n_1\n+4\nhEyA\n", "*1\n+4\nHEY!\n"},
      {"HEYA ignores its arguments", "*1\n_4\n+4\nHEYA\n+1\na\n+1\nb\n+1\nc\n", "*1\n+4\nHEY!\n"},
      {"gEt behaves as GET", "*1\n_2\n+3\ngEt\n+1\nk\n", "*1\n+1\nv\n"},
      {"get", "*1\n_2\n+3\nget\n+1\nk\n", "*1\n+1\nv\n"},
      {"Get", "*1\n_2\n+3\nGet\n+1\nk\n", "*1\n+1\nv\n"},
      {"unknown name", "*1\n_1\n+3\nFOO\n", "*1\n!14\nUnknown action\n"},
      {"extra character", "*1\n_2\n+4\nGETX\n+1\nk\n", "*1\n!14\nUnknown action\n"},
      {"prefix of a name", "*1\n_2\n+2\nGE\n+1\nk\n", "*1\n!14\nUnknown action\n"},
      {"empty name", "*1\n_1\n+0\n\n", "*1\n!14\nUnknown action\n"},
      {"eight letters", "*1\n_1\n+8\nFLUSHDBX\n", "*1\n!14\nUnknown action\n"},
      {"long name", "*1\n_1\n+12\nABCDEFGHIJKL\n", "*1\n!14\nUnknown action\n"},
      {"lower-case accented letter", "*1\n_2\n+4\nd\xC3\xA9l\n+1\nk\n",
       "*1\n!14\nUnknown action\n"},
      {"name with a space", "*1\n_2\n+4\nGET \n+1\nk\n", "*1\n!14\nUnknown action\n"},
      {"empty flat array", "*1\n_0\n", "*1\n!1\n4\n"},
      {"unsigned integer query", "*1\n:1\n5\n", "*1\n!1\n7\n"},
      {"string query", "*1\n+3\nGET\n", "*1\n!1\n7\n"},
      {"array query", "*1\n&2\n+3\nGET\n+1\nk\n", "*1\n!1\n7\n"},
      {"empty array query", "*1\n&0\n", "*1\n!1\n7\n"},
      {"DBSIZE with an argument", "*1\n_2\n+6\nDBSIZE\n+1\nx\n", "*1\n!1\n3\n"},
      {"SET with one argument", "*1\n_2\n+3\nSET\n+1\nx\n", "*1\n!1\n3\n"},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new table for each row keeps one packet's effect out of the next row's answer.
    Session session;
    session.put("k", "v");
    EXPECT_EQ(session.send(c.packet), c.answer);
    // The answer alone would not show a refused query that still wrote something, so the table
    // must also be unchanged. The decltype builds the expected value in whatever container
    // contents returns.
    EXPECT_EQ(session.contents(), (decltype(session.contents()){{"k", "v"}}));
  }
}

// Every name selects its own action, whatever the letter case: each query below has an answer
// that no other action would give.
TEST(Dispatch, EveryNameSelectsItsAction) {
  struct Case {
    std::vector<std::string_view> words;
    std::string_view answer;
  };
  // The table starts with k and k2, and the expected counts follow from that. Given k, n and m,
  // mset counts the two new keys, whereas uset counts three. Given k, k2 and n, mupdate counts the
  // two that exist. A repeated key is counted each time it is named, so exists with k, k and none
  // answers 2.
  const Case cases[] = {
      {{"get", "k"}, "*1\n+1\nv\n"},
      {{"Set", "n", "1"}, "*1\n!1\n0\n"},
      {{"uPDATE", "missing", "1"}, "*1\n!1\n1\n"},
      {{"keylen", "k"}, "*1\n:1\n1\n"},
      {{"del", "k", "k2"}, "*1\n:1\n2\n"},
      {{"exists", "k", "k", "none"}, "*1\n:1\n2\n"},
      {{"heya"}, "*1\n+4\nHEY!\n"},
      {{"dbsize"}, "*1\n:1\n2\n"},
      {{"flushdb"}, "*1\n!1\n0\n"},
      {{"lskeys", "0"}, "*1\n_0\n"},
      {{"mget", "k", "none"}, "*1\n&2\n+1\nv\n!1\n1\n"},
      {{"pop", "none", "k"}, "*1\n&2\n!1\n1\n+1\nv\n"},
      {{"mset", "k", "1", "n", "2", "m", "3"}, "*1\n:1\n2\n"},
      {{"mupdate", "k", "1", "k2", "2", "n", "3"}, "*1\n:1\n2\n"},
      {{"uset", "k", "1", "n", "2", "m", "3"}, "*1\n:1\n3\n"},
      {{"sset", "n", "1", "k", "2"}, "*1\n!1\n2\n"},
      {{"supdate", "k", "1", "n", "2"}, "*1\n!1\n1\n"},
      {{"sdel", "k", "k2"}, "*1\n!1\n0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.words.front()));
    Session session;
    session.put("k", "v");
    session.put("k2", "v2");
    EXPECT_EQ(session.run(c.words), c.answer);
  }
}

TEST(Dispatch, WrongArityWinsOverPoisoned) {
  Session session;
  // Set before either query, so the first one could fail for both reasons and its code shows which
  // check comes first. The second has the right number of arguments and gets the poisoned code, 5.
  // The last check confirms that neither stored anything.
  session.db().poison();
  EXPECT_EQ(session.run({"SET", "x"}), "*1\n!1\n3\n");
  EXPECT_EQ(session.run({"SET", "x", "1"}), "*1\n!1\n5\n");
  EXPECT_EQ(session.contents().size(), 0u);
}

// A string's content is delimited by its length, so LF bytes are ordinary content.
TEST(Dispatch, ContentWithLineFeedsRoundTrips) {
  Session session;
  // Both packets go through the same session, so the GET reads what this SET stored. The length 3
  // covers a, LF and b; the LF after b is the terminator.
  EXPECT_EQ(session.send("*1\n_3\n+3\nSET\n+1\nk\n+3\na\nb\n"), "*1\n!1\n0\n");
  EXPECT_EQ(session.send("*1\n_2\n+3\nGET\n+1\nk\n"), "*1\n+3\na\nb\n");
}

// Ill-formed UTF-8 is replaced by U+FFFD before it reaches the table.
TEST(Dispatch, InvalidUtf8IsStoredReplaced) {
  Session session;
  EXPECT_EQ(session.send("*1\n_3\n+3\nSET\n+1\nk\n+1\n\xFF\n"), "*1\n!1\n0\n");
  // The answer announces 3 bytes although 1 was sent, because the length is taken from the stored
  // replacement text.
  EXPECT_EQ(session.send("*1\n_2\n+3\nGET\n+1\nk\n"), "*1\n+3\n\xEF\xBF\xBD\n");
}

TEST(Dispatch, PipelinedBatchIsAnsweredInOrderInOnePacket) {
  // The first two rows hold the same actions in opposite order and differ in their answers, so
  // running a batch out of order would fail one of them. In the third row a refused element still
  // fills its own place and does not stop those after it, which lets a client match answers to
  // queries by position.
  const RawCase cases[] = {
      {"set then get", "*2\n_3\n+3\nSET\n+1\nk\n+1\n1\n_2\n+3\nGET\n+1\nk\n", "*2\n!1\n0\n+1\n1\n"},
      {"get before set sees nothing", "*2\n_2\n+3\nGET\n+1\nk\n_3\n+3\nSET\n+1\nk\n+1\n1\n",
       "*2\n!1\n1\n!1\n0\n"},
      {"each element checked on its own", "*4\n_1\n+4\nHEYA\n:1\n5\n_0\n_1\n+3\nFOO\n",
       "*4\n+4\nHEY!\n!1\n7\n!1\n4\n!14\nUnknown action\n"},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.what);
    Session session;
    EXPECT_EQ(session.send(c.packet), c.answer);
    EXPECT_EQ(session.flushes(), 1u);
  }
}

TEST(Dispatch, FlushesOncePerQuery) {
  // The packets cover the different ways an answer comes about, since each path could flush too
  // often or not at all.
  const std::string_view packets[] = {
      "*1\n_1\n+4\nHEYA\n",                    // prepared answer
      "*1\n:1\n5\n",                           // shape error
      "*1\n_0\n",                              // empty query
      "*1\n_1\n+3\nFOO\n",                     // unknown action
      "*1\n_3\n+4\nMGET\n+1\na\n+1\nb\n",      // array answer of several writes
      "*1\n_2\n+3\nSET\n+1\nx\n",              // arity error
      "*3\n_1\n+4\nHEYA\n_1\n+4\nHEYA\n_0\n",  // batch
  };
  // One session serves the whole list, so the flush count accumulates and expected grows by one
  // per packet. A missing or extra flush is reported under the packet that caused it.
  Session session;
  std::uint64_t expected = 0;
  for (std::string_view packet : packets) {
    SCOPED_TRACE(::testing::PrintToString(packet));
    session.send(packet);
    EXPECT_EQ(session.flushes(), ++expected);
  }
}

TEST(Dispatch, QueryPacketHelperMatchesTheClientsBytes) {
  // Checks the test helper rather than the dispatcher: the words become one flat array in a packet
  // of one element, with each length worked out from its word.
  EXPECT_EQ(query_packet({"SET", "x", "100"}), "*1\n_3\n+3\nSET\n+1\nx\n+3\n100\n");
}

}  // namespace
}  // namespace kord::queryengine
