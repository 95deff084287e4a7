// The replica's reader of the stream: a full copy swapped in whole, records applied strictly in
// order, and every fault (damage, garbage, a wrong number, a message out of place) refused
// without touching the table beyond what was whole before it.

#include "replication/applier.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>

#include "replication/sender.h"
#include "testing/log_capture.h"
#include "writelog/record.h"

namespace kord::replication {
namespace {

// The history that the copies, resumes and saved positions below name by default; the tests write
// HISTORY + 1 where they need a position or a primary on another line of numbers.
constexpr std::uint64_t HISTORY = 77;

// The applier keeps references to table, position and primary_last, so those are declared before
// it and are destroyed after it. No term is followed and there is no replica log: the position
// starts empty, and a test on this applier must first feed it a full copy.
class ApplierTest : public ::testing::Test {
 protected:
  // Copies the entries into an ordered map of strings, so a comparison does not depend on the
  // order in which the table walks its entries.
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> out;
    table.for_each([&](const coredb::Data& k, const coredb::Data& v) {
      out.emplace(std::string(k.view()), std::string(v.view()));
    });
    return out;
  }
  // Calls on the same applier continue one stream: what an earlier feed left (a copy taken in, the
  // next number expected) still holds for the next one. The result is the number of bytes used, or
  // the fault.
  std::expected<std::size_t, std::string> feed(const std::vector<char>& bytes) {
    return applier.consume(bytes);
  }
  // Builds a whole copy of term 0 with all entries in one chunk. `seq` is the first record that
  // follows the image; `end` is one past the last record issued while the image was read, so
  // full_copy(10, 12) is followed by records from 10 on and is exact once 11 is in.
  static std::vector<char> full_copy(std::uint64_t seq, std::uint64_t end,
                                     const std::map<std::string, std::string>& image) {
    std::vector<char> out;
    append_full_copy(out, Start{0, HISTORY, seq});
    const auto at = open_chunk(out);
    for (const auto& [k, v] : image) add_entry(out, k, v);
    close_chunk(out, at);
    append_copy_end(out, CopyEnd{image.size(), end});
    return out;
  }
  // Puts all the records into one RECORDS message. The caller chooses the numbers, so gaps and
  // repeats can be built, and each value is "v" plus its number, which shows in the table which
  // record wrote a key last.
  static std::vector<char> records(
      std::initializer_list<std::pair<std::uint64_t, std::string>> puts, std::uint64_t term = 0) {
    std::vector<char> frames;
    for (const auto& [seq, key] : puts) writelog::append_put(frames, seq, key, fmt::format("v{}", seq));
    std::vector<char> out;
    append_records(out, term, frames);
    return out;
  }

  coredb::Coremap table;
  ReplicaPosition position{std::nullopt};
  std::atomic<std::uint64_t> primary_last{0};
  StreamApplier applier{table, position, primary_last, "primary"};
};

TEST_F(ApplierTest, AFullCopyReplacesTheTableAndRecordsFollowInOrder) {
  table.insert(coredb::Data("stale"), coredb::Data("x"));
  // The image is followed in the same buffer by records 10 and 11. Record 10 overwrites the
  // image's "a" with "v10", "b" is left as copied, "c" is new, and "stale" goes because the fresh
  // table replaces the old one whole.
  auto bytes = full_copy(10, 12, {{"a", "1"}, {"b", "2"}});
  auto more = records({{10, "a"}, {11, "c"}});
  bytes.insert(bytes.end(), more.begin(), more.end());
  ASSERT_EQ(feed(bytes), bytes.size());
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"a", "v10"}, {"b", "2"}, {"c", "v11"}}));
  EXPECT_EQ(applier.applied(), 11u);
  EXPECT_EQ(position.current(), (SavedPosition{HISTORY, 11}));
}

// A VOID record stands for a number whose write the primary took back: the position moves
// past it, the table stays, and the next record must carry the number after it.
TEST_F(ApplierTest, AVoidRecordMovesThePositionOnlyAndKeepsTheNumbersWithoutAGap) {
  // The image ends before record 1, so the position is 0 after the copy and the first VOID, number
  // 1, is just the next one expected.
  ASSERT_TRUE(feed(full_copy(1, 1, {{"a", "1"}})));
  std::vector<char> frames;
  writelog::append_void(frames, 1);
  writelog::append_put(frames, 2, "b", "2");
  writelog::append_void(frames, 3);
  std::vector<char> bytes;
  append_records(bytes, 0, frames);
  ASSERT_TRUE(feed(bytes));
  EXPECT_EQ(applier.applied(), 3u);
  EXPECT_EQ(position.current().applied, 3u);
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // Skipping the void's number is a gap like any other.
  auto skipped = records({{5, "c"}});
  EXPECT_FALSE(feed(skipped));
}

// The records of one message go into the table in runs: a message longer than a run, with one
// key written twice, deletes and a clear (FLUSHDB) among them, ends as the records one after the
// other leave it.
TEST_F(ApplierTest, OneMessageOfManyRecordsAppliesThemInTheirOrder) {
  ASSERT_TRUE(feed(full_copy(1, 1, {{"old", "x"}, {"gone", "y"}})));
  std::vector<char> frames;
  std::uint64_t seq = 1;
  // The numbers run on through the whole message: the puts take 1 to 40, the eight changes around
  // the clear and the clear itself take 41 to 49, and the puts to "many" take 50 to 69. The
  // position must therefore end at 69, which is seq - 1.
  for (int i = 0; i < 40; ++i) writelog::append_put(frames, seq++, fmt::format("k{}", i), "1");
  writelog::append_put(frames, seq++, "twice", "first");
  writelog::append_del(frames, seq++, "gone");
  writelog::append_put(frames, seq++, "twice", "second");
  writelog::append_del(frames, seq++, "k3");
  writelog::append_clear(frames, seq++);  // everything above goes
  writelog::append_put(frames, seq++, "after", "1");
  writelog::append_put(frames, seq++, "twice", std::string(200, 't'));
  writelog::append_del(frames, seq++, "after");
  writelog::append_del(frames, seq++, "never-there");
  // Twenty writes in a row to one key: runs may overlap the work on their records, but the last
  // write, "19", must win.
  for (int i = 0; i < 20; ++i) writelog::append_put(frames, seq++, "many", fmt::format("{}", i));
  std::vector<char> bytes;
  append_records(bytes, 0, frames);
  ASSERT_EQ(feed(bytes), bytes.size());
  EXPECT_EQ(contents(),
            (std::map<std::string, std::string>{{"twice", std::string(200, 't')}, {"many", "19"}}));
  EXPECT_EQ(applier.applied(), seq - 1);
  EXPECT_EQ(position.current().applied, seq - 1);
}

// A fault in the middle of a message: the whole records before it are in the table and the
// position names the last of them; nothing after it is applied.
TEST_F(ApplierTest, TheRecordsBeforeAFaultInAMessageAreApplied) {
  ASSERT_TRUE(feed(full_copy(1, 1, {})));
  std::vector<char> frames;
  // Twenty good records come before the gap, so some may still be held for a run when the fault is
  // found; they must reach the table before the fault is returned.
  for (std::uint64_t seq = 1; seq <= 20; ++seq)
    writelog::append_put(frames, seq, fmt::format("k{}", seq), "v");
  writelog::append_put(frames, 30, "late", "v");  // a gap
  // This one does follow 30, so it would look in order to a reader that took the number after a
  // gap as its new start.
  writelog::append_put(frames, 31, "later", "v");
  std::vector<char> bytes;
  append_records(bytes, 0, frames);
  auto got = feed(bytes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "a wrong sequence number: expected 21, got 30");
  EXPECT_EQ(contents().size(), 20u);
  EXPECT_EQ(contents().count("late"), 0u);
  EXPECT_EQ(applier.applied(), 20u);
  EXPECT_EQ(position.current().applied, 20u);
}

TEST_F(ApplierTest, TheTableIsUntouchedUntilTheCopyEnds) {
  table.insert(coredb::Data("old"), coredb::Data("x"));
  auto bytes = full_copy(5, 5, {{"a", "1"}});
  // Cutting exactly the last message leaves only whole ones, so all bytes are used. The entry "a"
  // has been read but sits in the fresh table, and the old table still serves "old".
  std::vector<char> without_end(bytes.begin(), bytes.end() - 33);  // COPY_END is 16 + 1 + 16
  ASSERT_EQ(feed(without_end), without_end.size());
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"old", "x"}}));
  EXPECT_FALSE(applier.streaming());
}

TEST_F(ApplierTest, APartialMessageWaitsForTheRest) {
  auto bytes = full_copy(1, 1, {});
  auto more = records({{1, "a"}});
  // Tries each proper prefix of the records message, from one byte to all but the last, so a cut
  // inside the frame's header is covered as well as one inside its body.
  for (std::size_t cut = 1; cut < more.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A new applier for each cut, since one that is already streaming would refuse the second full
    // copy as a message out of place.
    StreamApplier fresh{table, position, primary_last, "primary"};
    std::vector<char> part(bytes);
    part.insert(part.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(cut));
    // An incomplete message is no fault: the count stops at the end of the copy, and the caller
    // must offer the remaining bytes again together with what arrives next.
    EXPECT_EQ(fresh.consume(part), bytes.size());  // the record waits
  }
}

TEST_F(ApplierTest, FaultsEndTheConnection) {
  struct Case {
    const char* name;
    std::vector<char> after_copy;
    const char* fault;
  };
  std::vector<char> garbage(64, 'x');
  auto gap = records({{2, "a"}});
  // The first record 1 is good and is applied, so it is the second one that fails, against an
  // expected 2.
  auto replay = records({{1, "a"}, {1, "b"}});
  std::vector<char> damaged = records({{1, "a"}});
  // One flipped bit is enough to have the frame refused. The record in it is number 1, the one
  // expected, so nothing but the damage can cause the fault.
  damaged[20] ^= 1;
  // This copy is whole and well formed; it is refused only because a copy cannot start once
  // records may follow.
  std::vector<char> second_copy = full_copy(1, 1, {});
  std::vector<char> hello;
  append_hello(hello, Hello{0, 1, 2});
  const Case cases[] = {
      {"garbage", garbage, "a damaged or oversized frame"},
      {"gap", gap, "a wrong sequence number: expected 1, got 2"},
      {"repeat", replay, "a wrong sequence number: expected 2, got 1"},
      {"damaged", damaged, "a damaged or oversized frame"},
      {"second copy", second_copy, "an unexpected message (type 4)"},
      {"hello", hello, "an unexpected message (type 1)"},
  };
  // Each case gets its own table, position and applier, brought to the point where record 1 is
  // next, so a fault in one case cannot affect the following ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coredb::Coremap t;
    ReplicaPosition p{std::nullopt};
    StreamApplier a{t, p, primary_last, "primary"};
    ASSERT_TRUE(a.consume(full_copy(1, 1, {})));
    auto got = a.consume(c.after_copy);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.fault);
  }
}

TEST_F(ApplierTest, ResumeMustNameThisHistoryAndTheNextRecord) {
  struct Case {
    SavedPosition at;
    Start resume;
    bool accepted;
  };
  // With 9 applied only 10 fits: 9 would apply a record twice, 11 would leave out record 10, and
  // in the last case the number fits but belongs to another history.
  const Case cases[] = {
      {{HISTORY, 9}, {0, HISTORY, 10}, true},
      {{HISTORY, 9}, {0, HISTORY, 9}, false},
      {{HISTORY, 9}, {0, HISTORY, 11}, false},
      {{HISTORY, 9}, {0, HISTORY + 1, 10}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resume.seq);
    ReplicaPosition p{c.at};
    StreamApplier a{table, p, primary_last, "primary"};
    std::vector<char> bytes;
    append_resume(bytes, c.resume);
    EXPECT_EQ(a.consume(bytes).has_value(), c.accepted);
  }
}

TEST_F(ApplierTest, AReplicaRefusesAnythingOfAnOlderTermThanTheOneItFollows) {
  // Both forms start at record 10, the one after the 9 this replica holds, so the term alone
  // decides whether the start is accepted.
  auto start = [](bool resume, std::uint64_t term) {
    std::vector<char> out;
    if (resume) {
      append_resume(out, Start{term, HISTORY, 10});
    } else {
      append_full_copy(out, Start{term, HISTORY, 10});
    }
    return out;
  };
  auto beat = [](std::uint64_t term) {
    std::vector<char> out;
    append_heartbeat(out, Heartbeat{term, 9});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<char> first, then;
    const char* fault;  // null: accepted
    // The term followed is a lower bound, not an exact match: a primary of term 4 is accepted by a
    // replica that follows 3, and the position then carries 4.
    std::uint64_t term_after = 0;  // accepted: the term of the last record
  };
  constexpr const char* OLDER_PRIMARY =
      "a primary of term 2, older than the term 3 this replica follows";
  // The term is checked on each kind of message and not just at the start: in two of the cases a
  // resume of term 3 is accepted and the records or heartbeat of term 2 after it are what fails.
  const Case cases[] = {
      {"a resume from an older primary", start(true, 2), {}, OLDER_PRIMARY},
      {"a full copy from an older primary", start(false, 2), {}, OLDER_PRIMARY},
      {"older records after a resume", start(true, 3), records({{10, "a"}}, 2),
       "records of term 2, older than the term 3 this replica follows"},
      {"an older heartbeat", start(true, 3), beat(2),
       "a heartbeat of term 2, older than the term 3 this replica follows"},
      {"records of the term followed", start(true, 3), records({{10, "a"}}, 3), nullptr, 3},
      {"records of a newer term", start(true, 4), records({{10, "a"}}, 4), nullptr, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coredb::Coremap t;
    t.insert(coredb::Data("kept"), coredb::Data("x"));
    ReplicaPosition p{SavedPosition{HISTORY, 9, 3}};
    StreamApplier a{t, p, primary_last, "primary", 3};
    std::vector<char> bytes = c.first;
    bytes.insert(bytes.end(), c.then.begin(), c.then.end());
    auto got = a.consume(bytes);
    if (c.fault == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(p.current().applied, 10u);
      EXPECT_EQ(p.current().term, c.term_after);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.fault);
    // Nothing may have moved, even where the resume before the fault was accepted: same record,
    // same term, and "kept" still the table's only entry.
    EXPECT_EQ(p.current(), (SavedPosition{HISTORY, 9, 3}));
    EXPECT_EQ(t.len(), 1u);
    EXPECT_FALSE(t.get("a").has_value());
  }
}

TEST_F(ApplierTest, AFullCopyThatReplacesRecordsThePrimaryLacksSaysHowManyWentAway) {
  struct Case {
    const char* name;
    SavedPosition at;
    // The first record after the image, so the image itself reaches image_seq - 1.
    std::uint64_t image_seq;
    std::string line;  // the warning expected, empty for none
    // The last record both lines share, when the primary knows it. Without it the applier counts
    // from the end of the image.
    std::optional<std::uint64_t> agreed = std::nullopt;
  };
  // The count is the last record held minus the point agreed. In the first case that is 51 - 50 =
  // 1; the image reaches 55, so without the agreed point the loss would not show. In the second it
  // is 12 - (11 - 1) = 2. On another line the numbers cannot be compared, so no count is given,
  // and a replica at 8 lost nothing to an image that reaches 10.
  const Case cases[] = {
      {"past where the lines part, with the primary ahead", {HISTORY, 51, 1}, 56,
       "Dropped 1 record(s) that the primary at primary does not have: this server had records "
       "up to 51 and resynchronised from record 50 by a full copy",
       50},
      {"ahead of the copy", {HISTORY, 12, 1}, 11,
       "Dropped 2 record(s) that the primary at primary does not have: this server had records "
       "up to 12 and resynchronised from record 10 by a full copy"},
      {"another line", {HISTORY + 1, 12, 1}, 11,
       "The full copy from the primary at primary replaced this server's table at record 12 of "
       "another line of numbers: how many of its records the primary lacked is not known"},
      {"behind the copy", {HISTORY, 8, 1}, 11, ""},
      {"nothing held", {0, 0, 0}, 11, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the copy is read, so it holds only the lines that this
    // case logs.
    testing::LogCapture capture("kord::replication");
    coredb::Coremap t;
    ReplicaPosition p{c.at};
    StreamApplier a{t, p, primary_last, "primary"};
    std::vector<char> bytes;
    if (c.agreed) {
      append_full_copy(bytes, Start{2, HISTORY, c.image_seq}, *c.agreed);
    } else {
      append_full_copy(bytes, Start{2, HISTORY, c.image_seq});
    }
    // An empty image needs no CHUNK: COPY_END may follow the start directly, with a count of 0
    // entries.
    append_copy_end(bytes, CopyEnd{0, c.image_seq});
    ASSERT_TRUE(a.consume(bytes).has_value());
    // The copy sets the position outright, even backwards: a replica at 12 ends at 10. The term is
    // the one named by the start of the copy.
    EXPECT_EQ(p.current(), (SavedPosition{HISTORY, c.image_seq - 1, 2}));
    std::vector<std::string> warnings;
    for (const auto& l : capture.lines()) {
      if (l.starts_with("Dropped") || l.starts_with("The full copy")) warnings.push_back(l);
    }
    if (c.line.empty()) {
      // The message after << is evaluated only when the check fails, so front() is not called on
      // an empty list.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.line});
    }
  }
}

TEST(ResumePoint, ResumesOnlyOnThisHistoryFromAHeldPosition) {
  // Stands in for the backlog: it answers whether record n is still held, given the oldest one
  // that is.
  auto held_from = [](std::uint64_t oldest) { return [=](std::uint64_t n) { return n >= oldest; }; };
  struct Case {
    Hello hello;
    std::uint64_t oldest;
    std::optional<std::uint64_t> expected;
  };
  // The primary's history is 5 and its next number 100.
  const Case cases[] = {
      {{0, 5, 50}, 1, 51},
      {{0, 5, 99}, 1, 100},               // up to date
      {{0, 5, 100}, 1, std::nullopt},     // ahead of what was issued: another line
      {{0, 5, 50}, 52, std::nullopt},     // dropped from the backlog
      {{0, 5, 51}, 52, 52},
      {{0, 6, 50}, 1, std::nullopt},      // another history
      {{0, 0, 0}, 1, std::nullopt},       // a new replica
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello.applied);
    // What must be held is the record after the replica's last. With 52 as the oldest, a replica
    // at 50 needs 51 and gets no resume, while one at 51 needs 52 and does. At 99 the answer is
    // 100, a record not yet issued: the replica simply waits for it.
    EXPECT_EQ(resume_point(c.hello, 5, 100, held_from(c.oldest)), c.expected);
  }
}

TEST(ResumePoint, APrimaryResumesOnlyRecordsItHoldsInTheSameTerm) {
  // This primary (history 5, next number 100) issues in term 3 from record 60; its records
  // below 60 are of term 2.
  const TermLine line{3, 60, 2};
  struct Case {
    const char* name;
    Hello hello;
    std::optional<std::uint64_t> expected;
  };
  // The replica's last record must have the term this primary gives that number: 2 up to 59 and 3
  // from 60. Record 61 of term 2 is therefore another record than this primary's 61. Term 3 at 59
  // is accepted too, because a full copy takes the term of its start even when its last record is
  // older.
  const Case cases[] = {
      {"a replica of the old primary, behind the promotion", {2, 5, 40}, 41},
      {"a replica of the old primary, at the promotion", {2, 5, 59}, 60},
      {"the old primary, with records of its term this one never had", {2, 5, 61}, std::nullopt},
      {"a replica of this primary", {3, 5, 80}, 81},
      {"a copy of this primary taken right at the promotion", {3, 5, 59}, 60},
      {"a record of an older term than the records before the promotion", {1, 5, 40},
       std::nullopt},
      {"a record of a term this primary never saw", {4, 5, 40}, std::nullopt},
      {"ahead of what this primary issued", {3, 5, 100}, std::nullopt},
      {"another line of numbers", {3, 6, 80}, std::nullopt},
      {"a replica with nothing, on this line", {0, 5, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All records count as held here, so a refusal can come only from the term, the history or the
    // number.
    EXPECT_EQ(resume_point(c.hello, 5, 100, line, [](std::uint64_t) { return true; }),
              c.expected);
  }
}

TEST(ResumePoint, APrimaryTellsWhereItsLineAndAReplicasPartWhenItKnows) {
  const TermLine line{3, 60, 2};  // as above
  struct Case {
    const char* name;
    Hello hello;
    std::optional<std::uint64_t> agreed;
  };
  // The lines part where the new term starts, at 60, so the last shared record is 59. That is
  // known only for a replica whose last record is of term 2 and numbered 60 or more; at 50 it is
  // still on the shared part and can resume.
  const Case cases[] = {
      {"the old primary went on past the promotion", {2, 5, 65}, 59},
      {"the old primary's records reach exactly the promotion", {2, 5, 60}, 59},
      {"behind the promotion: resumed, nothing parts", {2, 5, 50}, std::nullopt},
      {"a record of an unknown term", {1, 5, 65}, std::nullopt},
      {"this primary's own records", {3, 5, 65}, std::nullopt},
      {"nothing held", {2, 5, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agreed_with(line, c.hello), c.agreed);
  }
}

TEST(ReplicaPosition, ASaveClaimsThePositionOnlyOnceTheCatchUpPassedTheImage) {
  ReplicaPosition p{std::nullopt};
  EXPECT_EQ(p.claim(), std::nullopt);  // no history yet
  // An image read while writes go on may already hold some of records 10 to 14. Until 14 is
  // applied, the table may be ahead of the position, and a save that named 13 would pair that
  // number with contents that do not match it.
  p.swapped_in(HISTORY, 10, 15);       // records from 10; exact once 14 is in
  EXPECT_EQ(p.claim(), std::nullopt);
  p.applied(13);
  EXPECT_EQ(p.claim(), std::nullopt);
  p.applied(14);
  EXPECT_EQ(p.claim(), (SavedPosition{HISTORY, 14}));
  // The second swap starts the rule over with its own numbers: the image reaches 19 and no record
  // was issued during its read, so there is nothing to catch up with.
  p.swapped_in(HISTORY, 20, 20);  // an image with no writes during its read is exact at once
  EXPECT_EQ(p.claim(), (SavedPosition{HISTORY, 19}));
}

TEST(ReplicaPosition, TheFileTextReadsBackAndDamageIsRefused) {
  // The largest 64-bit history must survive the round trip. This position has no term, and since a
  // "term 0" line is refused below, it has to be written without a term line.
  const SavedPosition pos{18446744073709551615ull, 42};
  EXPECT_EQ(parse_position(position_text(pos)), pos);
  const SavedPosition with_term{9, 42, 7};
  EXPECT_EQ(position_text(with_term), "kord replica position v1\nhistory 9\napplied 42\nterm 7\n");
  EXPECT_EQ(parse_position(position_text(with_term)), with_term);
  const std::string good = position_text(pos);
  // Each text breaks one rule: empty, cut short, followed by extra text, without its first line,
  // not a number, one past the largest 64-bit value, a zero term, a second term, a last line
  // without its end. The final newline matters because a cut could otherwise pass for a good file:
  // "applied 42" that lost its last digit would read as 4.
  for (const std::string& bad : std::vector<std::string>{
       std::string(), good.substr(0, good.size() - 1), fmt::format("{}x", good), "history 1\napplied 2\n",
        std::string("kord replica position v1\nhistory x\napplied 2\n"),
        std::string("kord replica position v1\nhistory 1\napplied 18446744073709551616\n"),
        std::string("kord replica position v1\nhistory 1\napplied 2\nterm 0\n"),
        std::string("kord replica position v1\nhistory 1\napplied 2\nterm 3\nterm 4\n"),
        std::string("kord replica position v1\nhistory 1\napplied 2\nterm 3")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_position(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace kord::replication
