// The actions, run through the real parser and dispatcher on a small table.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "queryengine/test_session.h"

namespace kord::actions {
namespace {

using queryengine::testing::Session;
using Table = std::vector<std::pair<std::string, std::string>>;

// One scenario: the table is filled from `before`, `words` runs as a query, then both the answer
// and the table are compared. The header is left out of `answer` because run_cases adds it. Since
// `after` is compared as an ordered list, rows out of key order fail even when the content is
// right.
struct Case {
  std::string_view what;
  Table before;
  std::vector<std::string_view> words;
  std::string_view answer;  // the element after the "*1\n" header
  Table after;              // the whole table afterwards, sorted by key
};

void run_cases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own session, so nothing one case stores can reach the next and rows may
    // be added, moved or removed freely.
    Session session;
    for (const auto& [key, value] : c.before) session.put(key, value);
    EXPECT_EQ(session.run(c.words), std::string("*1\n").append(c.answer));
    EXPECT_EQ(session.contents(), c.after);
  }
}

TEST(SingleKeyActions, AnswerAndTableAfterwards) {
  // In these rows an element is a type sign, the length of its payload, then the payload:
  // "+3\n100\n" is a three-byte string, ":1\n2\n" the number 2 and "!1\n3\n" code 3. The codes
  // here are 0 for done, 1 for a missing key, 2 for a key that already exists and 3 for a wrong
  // argument count. DEL a a b answers 1 because the second a is already gone, while EXISTS removes
  // nothing and counts a twice.
  const Case cases[] = {
      {"SET absent key", {}, {"SET", "x", "1"}, "!1\n0\n", {{"x", "1"}}},
      {"SET present key keeps the old value",
       {{"x", "1"}},
       {"SET", "x", "2"},
       "!1\n2\n",
       {{"x", "1"}}},
      {"SET empty value", {}, {"SET", "x", ""}, "!1\n0\n", {{"x", ""}}},
      {"SET empty key", {}, {"SET", "", "1"}, "!1\n0\n", {{"", "1"}}},
      {"SET no arguments", {}, {"SET"}, "!1\n3\n", {}},
      {"SET three arguments", {}, {"SET", "x", "1", "2"}, "!1\n3\n", {}},
      {"UPDATE missing key", {}, {"UPDATE", "y", "1"}, "!1\n1\n", {}},
      {"UPDATE present key", {{"y", "1"}}, {"UPDATE", "y", "2"}, "!1\n0\n", {{"y", "2"}}},
      {"UPDATE one argument", {{"y", "1"}}, {"UPDATE", "y"}, "!1\n3\n", {{"y", "1"}}},
      {"GET present", {{"x", "100"}}, {"GET", "x"}, "+3\n100\n", {{"x", "100"}}},
      {"GET empty value", {{"x", ""}}, {"GET", "x"}, "+0\n\n", {{"x", ""}}},
      {"GET empty key", {{"", "e"}}, {"GET", ""}, "+1\ne\n", {{"", "e"}}},
      {"GET missing", {}, {"GET", "x"}, "!1\n1\n", {}},
      {"GET two arguments", {{"x", "1"}}, {"GET", "x", "x"}, "!1\n3\n", {{"x", "1"}}},
      {"GET no arguments", {}, {"GET"}, "!1\n3\n", {}},
      {"KEYLEN present", {{"x", "abc"}}, {"KEYLEN", "x"}, ":1\n3\n", {{"x", "abc"}}},
      {"KEYLEN empty value", {{"x", ""}}, {"KEYLEN", "x"}, ":1\n0\n", {{"x", ""}}},
      {"KEYLEN missing", {}, {"KEYLEN", "x"}, "!1\n1\n", {}},
      {"KEYLEN no arguments", {}, {"KEYLEN"}, "!1\n3\n", {}},
      {"DEL counts a repeated key once", {{"a", "1"}}, {"DEL", "a", "a", "b"}, ":1\n1\n", {}},
      {"DEL several",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {"DEL", "a", "c"},
       ":1\n2\n",
       {{"b", "2"}}},
      {"DEL missing only", {{"a", "1"}}, {"DEL", "z"}, ":1\n0\n", {{"a", "1"}}},
      {"DEL no arguments", {{"a", "1"}}, {"DEL"}, "!1\n3\n", {{"a", "1"}}},
      {"EXISTS counts a repeated key twice",
       {{"a", "1"}},
       {"EXISTS", "a", "a", "b"},
       ":1\n2\n",
       {{"a", "1"}}},
      {"EXISTS no arguments", {}, {"EXISTS"}, "!1\n3\n", {}},
      {"HEYA", {}, {"HEYA"}, "+4\nHEY!\n", {}},
      {"HEYA with arguments", {{"a", "1"}}, {"HEYA", "a", "b", "c"}, "+4\nHEY!\n", {{"a", "1"}}},
      {"DBSIZE empty", {}, {"DBSIZE"}, ":1\n0\n", {}},
      {"DBSIZE three",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {"DBSIZE"},
       ":1\n3\n",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"DBSIZE with an argument", {}, {"DBSIZE", "x"}, "!1\n3\n", {}},
      {"FLUSHDB", {{"a", "1"}, {"b", "2"}}, {"FLUSHDB"}, "!1\n0\n", {}},
      {"FLUSHDB with an argument", {{"a", "1"}}, {"FLUSHDB", "a"}, "!1\n3\n", {{"a", "1"}}},
  };
  run_cases(cases);
}

TEST(SingleKeyActions, SequencesFromAnEmptyTable) {
  // One session serves the whole test, so every line depends on those above it and the order
  // matters.
  Session session;
  EXPECT_EQ(session.run({"SET", "x", "1"}), "*1\n!1\n0\n");
  EXPECT_EQ(session.run({"SET", "x", "2"}), "*1\n!1\n2\n");
  EXPECT_EQ(session.run({"GET", "x"}), "*1\n+1\n1\n");
  EXPECT_EQ(session.run({"UPDATE", "y", "1"}), "*1\n!1\n1\n");
  EXPECT_EQ(session.run({"GET", "y"}), "*1\n!1\n1\n");
  EXPECT_EQ(session.run({"SET", "y", "1"}), "*1\n!1\n0\n");
  EXPECT_EQ(session.run({"UPDATE", "y", "2"}), "*1\n!1\n0\n");
  EXPECT_EQ(session.run({"GET", "y"}), "*1\n+1\n2\n");
  // The count is 2, for x and y: the refused second SET and the UPDATE of the missing y added no
  // entry.
  EXPECT_EQ(session.run({"DBSIZE"}), "*1\n:1\n2\n");
  EXPECT_EQ(session.run({"FLUSHDB"}), "*1\n!1\n0\n");
  EXPECT_EQ(session.run({"DBSIZE"}), "*1\n:1\n0\n");
}

// Values longer than the inline storage of Data, and the byte 0xC3 alone (replaced by the
// three bytes of U+FFFD when decoded).
TEST(SingleKeyActions, LongAndReplacedValues) {
  Session session;
  const std::string long_value(70000, 'z');
  EXPECT_EQ(session.run({"SET", "long", long_value}), "*1\n!1\n0\n");
  EXPECT_EQ(session.run({"GET", "long"}),
            std::string("*1\n+70000\n").append(long_value).append("\n"));
  // The 5 is the number of digits in "70000", not a property of the value. For a string element,
  // as in the GET above, the prefix is the byte length of the value itself.
  EXPECT_EQ(session.run({"KEYLEN", "long"}), "*1\n:5\n70000\n");
  EXPECT_EQ(session.run({"SET", "c3", "\xC3"}), "*1\n!1\n0\n");
  // KEYLEN counts bytes of the stored text, not characters or bytes sent: one byte went in, one
  // U+FFFD is stored, and its length is 3.
  EXPECT_EQ(session.run({"KEYLEN", "c3"}), "*1\n:1\n3\n");
  EXPECT_EQ(session.run({"GET", "c3"}), "*1\n+3\n\xEF\xBF\xBD\n");
}

// The keys of an answer "_n\n" followed by n String elements, or nothing when it is not one.
std::vector<std::string> flat_keys(std::string_view answer) {
  // An answer of another shape gives a single marker text instead of an error. No stored key
  // equals a marker, so the subset check in the caller fails even where one key was expected.
  if (!answer.starts_with("*1\n_")) return {"<not a flat array>"};
  std::vector<std::string> keys;
  // The '_' sits at index 3, right after "*1\n", so the count starts at index 4. For "*1\n_10\n"
  // the newline is found at 6 and substr(4, 2) gives "10".
  std::size_t pos = answer.find('\n', 3);
  const std::size_t count = std::stoul(std::string(answer.substr(4, pos - 4)));
  ++pos;
  for (std::size_t i = 0; i < count; ++i) {
    if (answer[pos] != '+') return {"<bad item>"};
    const std::size_t eol = answer.find('\n', pos);
    // Items are cut by their stated length, never by searching for the closing newline, because a
    // key may contain one. In "+3\na\nb\n" the first newline is at 2, the key takes bytes 3 to 5,
    // and the last step skips the newline at 6.
    const std::size_t len = std::stoul(std::string(answer.substr(pos + 1, eol - pos - 1)));
    keys.emplace_back(answer.substr(eol + 1, len));
    pos = eol + 1 + len + 1;
  }
  // The announced count must use up the answer exactly; an item beyond it would leave bytes here.
  if (pos != answer.size()) return {"<trailing bytes>"};
  return keys;
}

TEST(Lskeys, CountsAndRefusals) {
  Session session;
  std::set<std::string> all;
  for (int i = 0; i < 15; ++i) {
    const std::string key = std::string("key").append(std::to_string(i));
    session.put(key, "v");
    all.insert(key);
  }
  struct CountCase {
    std::vector<std::string_view> words;
    std::size_t keys;
  };
  // Without an argument the limit is 10, and a limit above the 15 stored keys gives all of them.
  // One leading '+' and leading zeros are accepted, as in parse_decimal. The last number is the
  // largest that fits in 64 unsigned bits, so it must be read as a valid limit.
  const CountCase counts[] = {
      {{"LSKEYS"}, 10},        {{"LSKEYS", "20"}, 15},
      {{"LSKEYS", "15"}, 15},  {{"LSKEYS", "14"}, 14},
      {{"LSKEYS", "0"}, 0},    {{"LSKEYS", "+3"}, 3},
      {{"LSKEYS", "0003"}, 3}, {{"LSKEYS", "18446744073709551615"}, 15},
  };
  for (const CountCase& c : counts) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto keys = flat_keys(session.run(c.words));
    EXPECT_EQ(keys.size(), c.keys);
    // Which keys come back is left open when the limit is below 15. The test asks for the right
    // number, no repeats (a set drops duplicates, so the sizes would differ) and no key that was
    // not stored.
    const std::set<std::string> distinct(keys.begin(), keys.end());
    EXPECT_EQ(distinct.size(), keys.size());
    // std::includes needs both ranges sorted in the same order, which two std::set objects of the
    // same type provide.
    EXPECT_TRUE(std::includes(all.begin(), all.end(), distinct.begin(), distinct.end()));
  }
  EXPECT_EQ(session.run({"LSKEYS", "0"}), "*1\n_0\n");

  struct RefusedCase {
    std::vector<std::string_view> words;
    std::string_view answer;
  };
  // Code 7 answers text that is no number in range; code 3 answers a second argument. Under the
  // parse_decimal rules "+" leaves no digits and "++3" loses just one sign. 18446744073709551616
  // is one above the 64-bit maximum: at its last digit append_digit compares 1844674407370955161
  // with (max - 6) / 10, which is 1844674407370955160, and refuses.
  const RefusedCase refused[] = {
      {{"LSKEYS", "-1"}, "*1\n!1\n7\n"},
      {{"LSKEYS", "abc"}, "*1\n!1\n7\n"},
      {{"LSKEYS", ""}, "*1\n!1\n7\n"},
      {{"LSKEYS", "+"}, "*1\n!1\n7\n"},
      {{"LSKEYS", "++3"}, "*1\n!1\n7\n"},
      {{"LSKEYS", " 3"}, "*1\n!1\n7\n"},
      {{"LSKEYS", "3 "}, "*1\n!1\n7\n"},
      {{"LSKEYS", "3a"}, "*1\n!1\n7\n"},
      {{"LSKEYS", "18446744073709551616"}, "*1\n!1\n7\n"},
      {{"LSKEYS", "99999999999999999999"}, "*1\n!1\n7\n"},
      {{"LSKEYS", "1", "2"}, "*1\n!1\n3\n"},
  };
  for (const RefusedCase& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(session.run(c.words), c.answer);
  }
}

TEST(Lskeys, KeysAreWrittenAsStrings) {
  Session session;
  session.put("a\nb", "1");
  // The newline inside the key is written as it is and counted in the length 3, so a reader has to
  // rely on the length.
  EXPECT_EQ(session.run({"LSKEYS"}), "*1\n_1\n+3\na\nb\n");
}

TEST(MultiKeyActions, AnswerAndTableAfterwards) {
  // MGET and POP answer one element per key, so a string and a code can stand side by side.
  // Repeated keys show that arguments take effect in turn: the second a of POP finds nothing, MSET
  // keeps the first value and counts 1, USET replaces it and counts 2. An odd argument count
  // refuses the whole query, including its complete pairs.
  const Case cases[] = {
      {"MGET one present one missing",
       {{"a", "1"}},
       {"MGET", "a", "b"},
       "&2\n+1\n1\n!1\n1\n",
       {{"a", "1"}}},
      {"MGET repeated key", {{"a", "1"}}, {"MGET", "a", "a"}, "&2\n+1\n1\n+1\n1\n", {{"a", "1"}}},
      {"MGET no arguments", {}, {"MGET"}, "!1\n3\n", {}},
      {"POP removes what it answers",
       {{"a", "1"}, {"c", "3"}},
       {"POP", "a", "b"},
       "&2\n+1\n1\n!1\n1\n",
       {{"c", "3"}}},
      {"POP repeated key", {{"a", "1"}}, {"POP", "a", "a"}, "&2\n+1\n1\n!1\n1\n", {}},
      {"POP no arguments", {{"a", "1"}}, {"POP"}, "!1\n3\n", {{"a", "1"}}},
      {"MSET empty table", {}, {"MSET", "a", "1", "b", "2"}, ":1\n2\n", {{"a", "1"}, {"b", "2"}}},
      {"MSET existing keys keep their values",
       {{"a", "1"}, {"b", "2"}},
       {"MSET", "a", "9", "b", "9"},
       ":1\n0\n",
       {{"a", "1"}, {"b", "2"}}},
      {"MSET repeated key keeps the first",
       {},
       {"MSET", "a", "1", "a", "2"},
       ":1\n1\n",
       {{"a", "1"}}},
      {"MSET one argument", {}, {"MSET", "a"}, "!1\n3\n", {}},
      {"MSET odd arguments", {}, {"MSET", "a", "1", "b"}, "!1\n3\n", {}},
      {"MSET no arguments", {}, {"MSET"}, "!1\n3\n", {}},
      {"MUPDATE updates present keys only",
       {{"a", "1"}},
       {"MUPDATE", "a", "9", "z", "9"},
       ":1\n1\n",
       {{"a", "9"}}},
      {"MUPDATE odd arguments", {{"a", "1"}}, {"MUPDATE", "a", "9", "z"}, "!1\n3\n", {{"a", "1"}}},
      {"USET repeated key keeps the last",
       {},
       {"USET", "a", "1", "a", "2"},
       ":1\n2\n",
       {{"a", "2"}}},
      {"USET counts new and replaced",
       {{"a", "1"}},
       {"USET", "a", "2", "b", "3"},
       ":1\n2\n",
       {{"a", "2"}, {"b", "3"}}},
      {"USET no arguments", {}, {"USET"}, "!1\n3\n", {}},
      {"USET odd arguments", {}, {"USET", "a", "1", "b"}, "!1\n3\n", {}},
  };
  run_cases(cases);
}

TEST(StrongActions, AllOrNothing) {
  // These answer one code for the whole query instead of a count. In SSET d 4 b 3 the free key d
  // comes before the taken key b, so d would show up in the table if writing began before all
  // checks were done. SDEL a a succeeds because both checks see a before it is removed.
  const Case cases[] = {
      {"SSET empty table", {}, {"SSET", "a", "1", "b", "2"}, "!1\n0\n", {{"a", "1"}, {"b", "2"}}},
      {"SSET with one existing key writes nothing",
       {{"a", "1"}, {"b", "2"}},
       {"SSET", "d", "4", "b", "3"},
       "!1\n2\n",
       {{"a", "1"}, {"b", "2"}}},
      {"SSET checks keys, not values",
       {{"a", "x"}},
       {"SSET", "k", "a"},
       "!1\n0\n",
       {{"a", "x"}, {"k", "a"}}},
      {"SSET odd arguments", {}, {"SSET", "a", "1", "b"}, "!1\n3\n", {}},
      {"SSET no arguments", {}, {"SSET"}, "!1\n3\n", {}},
      {"SUPDATE with one missing key writes nothing",
       {{"a", "1"}},
       {"SUPDATE", "a", "5", "z", "5"},
       "!1\n1\n",
       {{"a", "1"}}},
      {"SUPDATE all present",
       {{"a", "1"}, {"z", "2"}},
       {"SUPDATE", "a", "5", "z", "6"},
       "!1\n0\n",
       {{"a", "5"}, {"z", "6"}}},
      {"SUPDATE checks keys, not values",
       {{"a", "1"}},
       {"SUPDATE", "a", "missing"},
       "!1\n0\n",
       {{"a", "missing"}}},
      {"SUPDATE one argument", {{"a", "1"}}, {"SUPDATE", "a"}, "!1\n3\n", {{"a", "1"}}},
      {"SDEL with one missing key removes nothing",
       {{"a", "1"}},
       {"SDEL", "a", "z"},
       "!1\n1\n",
       {{"a", "1"}}},
      {"SDEL missing key first", {{"a", "1"}}, {"SDEL", "z", "a"}, "!1\n1\n", {{"a", "1"}}},
      {"SDEL all present",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {"SDEL", "a", "b"},
       "!1\n0\n",
       {{"c", "3"}}},
      {"SDEL repeated key", {{"a", "1"}}, {"SDEL", "a", "a"}, "!1\n0\n", {}},
      {"SDEL no arguments", {{"a", "1"}}, {"SDEL"}, "!1\n3\n", {{"a", "1"}}},
  };
  run_cases(cases);
}

// Every writer refuses with "!1\n5\n" and touches nothing; wrong arity still wins.
TEST(Poisoned, WritersRefuseAndReadersWork) {
  const Table before = {{"a", "1"}, {"b", "2"}};
  struct PoisonCase {
    std::vector<std::string_view> words;
    std::string_view answer;
  };
  // Answers here include the packet header, unlike those of Case. POP counts as a writer because
  // it removes keys: with the flag set beforehand it gives a single code 5, not an array of
  // refusals.
  const PoisonCase cases[] = {
      {{"SET", "c", "3"}, "*1\n!1\n5\n"},
      {{"UPDATE", "a", "9"}, "*1\n!1\n5\n"},
      {{"DEL", "a"}, "*1\n!1\n5\n"},
      {{"FLUSHDB"}, "*1\n!1\n5\n"},
      {{"POP", "a", "b"}, "*1\n!1\n5\n"},
      {{"MSET", "c", "3"}, "*1\n!1\n5\n"},
      {{"MUPDATE", "a", "9"}, "*1\n!1\n5\n"},
      {{"USET", "a", "9"}, "*1\n!1\n5\n"},
      {{"SSET", "c", "3"}, "*1\n!1\n5\n"},
      {{"SUPDATE", "a", "9"}, "*1\n!1\n5\n"},
      {{"SDEL", "a"}, "*1\n!1\n5\n"},
      {{"SET", "c"}, "*1\n!1\n3\n"},
      {{"DEL"}, "*1\n!1\n3\n"},
      {{"POP"}, "*1\n!1\n3\n"},
      {{"FLUSHDB", "x"}, "*1\n!1\n3\n"},
      {{"USET", "a"}, "*1\n!1\n3\n"},
      {{"SDEL"}, "*1\n!1\n3\n"},
      {{"GET", "a"}, "*1\n+1\n1\n"},
      {{"KEYLEN", "b"}, "*1\n:1\n1\n"},
      {{"EXISTS", "a", "b", "c"}, "*1\n:1\n2\n"},
      {{"MGET", "a", "c"}, "*1\n&2\n+1\n1\n!1\n1\n"},
      {{"DBSIZE"}, "*1\n:1\n2\n"},
      {{"LSKEYS", "0"}, "*1\n_0\n"},
      {{"HEYA"}, "*1\n+4\nHEY!\n"},
  };
  for (const PoisonCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Session session;
    for (const auto& [key, value] : before) session.put(key, value);
    // The flag is set after the rows are stored, so the action meets a filled table and any change
    // it made would show in the comparison below.
    session.db().poison();
    EXPECT_EQ(session.run(c.words), c.answer);
    EXPECT_EQ(session.contents(), before);
  }
}

TEST(Replica, RefusesEveryWriteAndAnswersReads) {
  const Table before = {{"a", "1"}, {"b", "2"}};
  // This refusal carries text instead of a digit: 20 is the length of "err-readonly-replica".
  const std::string_view READONLY = "*1\n!20\nerr-readonly-replica\n";
  struct ReplicaCase {
    std::vector<std::string_view> words;
    std::string_view answer;
  };
  const ReplicaCase cases[] = {
      {{"SET", "c", "3"}, READONLY},
      {{"UPDATE", "a", "9"}, READONLY},
      {{"DEL", "a"}, READONLY},
      {{"FLUSHDB"}, READONLY},
      {{"POP", "a", "b"}, READONLY},
      {{"MSET", "c", "3"}, READONLY},
      {{"MUPDATE", "a", "9"}, READONLY},
      {{"USET", "a", "9"}, READONLY},
      {{"SSET", "c", "3"}, READONLY},
      {{"SUPDATE", "a", "9"}, READONLY},
      {{"SDEL", "a"}, READONLY},
      // A malformed write is an arity error first, as everywhere.
      {{"SET", "c"}, "*1\n!1\n3\n"},
      {{"GET", "a"}, "*1\n+1\n1\n"},
      {{"EXISTS", "a", "b", "c"}, "*1\n:1\n2\n"},
      {{"MGET", "a", "c"}, "*1\n&2\n+1\n1\n!1\n1\n"},
      {{"DBSIZE"}, "*1\n:1\n2\n"},
      {{"KEYLEN", "b"}, "*1\n:1\n1\n"},
      {{"HEYA"}, "*1\n+4\nHEY!\n"},
  };
  for (const ReplicaCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Session session;
    for (const auto& [key, value] : before) session.put(key, value);
    session.db().make_replica();
    // The role is checked before the poisoned flag: a replica's refusal names the reason.
    session.db().poison();
    EXPECT_EQ(session.run(c.words), c.answer);
    EXPECT_EQ(session.contents(), before);
  }
}

TEST(Poisoned, ClearingTheFlagLetsWritesThrough) {
  Session session;
  session.db().poison();
  EXPECT_EQ(session.run({"SET", "x", "1"}), "*1\n!1\n5\n");
  session.db().unpoison();
  // Code 0 also shows that the refused SET stored nothing: had x been written then, this one would
  // answer code 2.
  EXPECT_EQ(session.run({"SET", "x", "1"}), "*1\n!1\n0\n");
  EXPECT_EQ(session.value_of("x"), "1");
}

// POP reads the flag before every key: once a save fails mid-POP, every later item is
// "!1\n5\n" and its key stays, while every earlier item's key is gone. The poisoning thread
// fires once POP has removed half the keys, then counts the keys still in the table: POP had
// not reached those yet (at most the key in flight and one more may have passed the check
// before the flag became visible), so that many items, minus two, must be refusals.
TEST(Poisoned, PopRechecksTheFlagForEveryKey) {
  // The table must be large enough for the flag to land while POP is still running. If POP
  // finished first, no keys would be left and the final comparison would hold without testing
  // anything.
  constexpr int KEYS = 200000;
  Session session;
  std::vector<std::string> keys;
  keys.reserve(KEYS);
  for (int i = 0; i < KEYS; ++i) {
    keys.push_back(std::string("k").append(std::to_string(i)));
    session.put(keys.back(), "v");
  }
  // The words are views into `keys`, so they are taken once that vector is complete; growing it
  // afterwards could move the strings and leave the views dangling.
  std::vector<std::string_view> words{"POP"};
  words.insert(words.end(), keys.begin(), keys.end());

  // Lets the waiting thread leave its loop if POP returns without bringing the table down to half;
  // otherwise the join below could wait forever.
  std::atomic<bool> done{false};
  // A plain integer is enough: one thread writes it, and the test reads it after join, which
  // orders the two.
  std::size_t left_when_poisoned = 0;
  std::thread poisoner([&] {
    while (!done.load() && session.db().table().len() > KEYS / 2) std::this_thread::yield();
    // The flag has to be set before the count. Counted first, keys that POP removes in between
    // would be included, and the number of refusals expected below would be too high.
    session.db().poison();
    left_when_poisoned = session.db().table().len();
  });
  const std::string answer = session.run(words);
  done.store(true);
  poisoner.join();

  const std::string header = std::string("*1\n&").append(std::to_string(KEYS)).append("\n");
  // Stops the test if the answer is not an array of KEYS items, since the loop below reads one
  // item per key from this point.
  ASSERT_TRUE(answer.starts_with(header));
  std::string_view rest = std::string_view(answer).substr(header.size());
  bool refused_seen = false;
  std::size_t refused = 0;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    if (rest.starts_with("+1\nv\n")) {
      EXPECT_FALSE(refused_seen) << "a key was removed after a refusal";
      EXPECT_EQ(session.value_of(key), std::nullopt);
      // Both expected items are five bytes long: "+1\nv\n" here and "!1\n5\n" in the next branch.
      rest.remove_prefix(5);
    } else if (rest.starts_with("!1\n5\n")) {
      refused_seen = true;
      ++refused;
      EXPECT_EQ(session.value_of(key), "v");
      rest.remove_prefix(5);
    } else {
      // FAIL leaves the test at once, as the start of the next item is unknown after an unexpected
      // one. The thread has already been joined by then.
      FAIL() << "unexpected item: " << ::testing::PrintToString(rest.substr(0, 16));
    }
  }
  EXPECT_TRUE(rest.empty());
  // The 2 is added on the left because these are unsigned: subtracting it from a count of 0 or 1
  // would wrap to a huge number. With 100000 keys left, at least 99998 refusals are needed.
  EXPECT_GE(refused + 2, left_when_poisoned);
}

}  // namespace
}  // namespace kord::actions
