// The replica's reader of the stream: a full copy swapped in whole, records applied strictly in
// order, and every fault (damage, garbage, a wrong number, a message out of place) refused
// without touching the table beyond what was whole before it.

#include "replication/applier.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>

#include "replication/sender.h"
#include "writelog/record.h"

namespace kord::replication {
namespace {

constexpr std::uint64_t HISTORY = 77;

class ApplierTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> out;
    table.for_each([&](const coredb::Data& k, const coredb::Data& v) {
      out.emplace(std::string(k.view()), std::string(v.view()));
    });
    return out;
  }
  std::expected<std::size_t, std::string> feed(const std::vector<char>& bytes) {
    return applier.consume(bytes);
  }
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
  static std::vector<char> records(std::initializer_list<std::pair<std::uint64_t, std::string>> puts) {
    std::vector<char> frames;
    for (const auto& [seq, key] : puts) writelog::append_put(frames, seq, key, fmt::format("v{}", seq));
    std::vector<char> out;
    append_records(out, 0, frames);
    return out;
  }

  coredb::Coremap table;
  ReplicaPosition position{std::nullopt};
  std::atomic<std::uint64_t> primary_last{0};
  StreamApplier applier{table, position, primary_last, "primary"};
};

TEST_F(ApplierTest, AFullCopyReplacesTheTableAndRecordsFollowInOrder) {
  table.insert(coredb::Data("stale"), coredb::Data("x"));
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

TEST_F(ApplierTest, TheTableIsUntouchedUntilTheCopyEnds) {
  table.insert(coredb::Data("old"), coredb::Data("x"));
  auto bytes = full_copy(5, 5, {{"a", "1"}});
  std::vector<char> without_end(bytes.begin(), bytes.end() - 33);  // COPY_END is 16 + 1 + 16
  ASSERT_EQ(feed(without_end), without_end.size());
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"old", "x"}}));
  EXPECT_FALSE(applier.streaming());
}

TEST_F(ApplierTest, APartialMessageWaitsForTheRest) {
  auto bytes = full_copy(1, 1, {});
  auto more = records({{1, "a"}});
  for (std::size_t cut = 1; cut < more.size(); ++cut) {
    SCOPED_TRACE(cut);
    StreamApplier fresh{table, position, primary_last, "primary"};
    std::vector<char> part(bytes);
    part.insert(part.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(cut));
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
  auto replay = records({{1, "a"}, {1, "b"}});
  std::vector<char> damaged = records({{1, "a"}});
  damaged[20] ^= 1;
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

TEST(ResumePoint, ResumesOnlyOnThisHistoryFromAHeldPosition) {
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
    EXPECT_EQ(resume_point(c.hello, 5, 100, held_from(c.oldest)), c.expected);
  }
}

TEST(ReplicaPosition, ASaveClaimsThePositionOnlyOnceTheCatchUpPassedTheImage) {
  ReplicaPosition p{std::nullopt};
  EXPECT_EQ(p.claim(), std::nullopt);  // no history yet
  p.swapped_in(HISTORY, 10, 15);       // records from 10; exact once 14 is in
  EXPECT_EQ(p.claim(), std::nullopt);
  p.applied(13);
  EXPECT_EQ(p.claim(), std::nullopt);
  p.applied(14);
  EXPECT_EQ(p.claim(), (SavedPosition{HISTORY, 14}));
  p.swapped_in(HISTORY, 20, 20);  // an image with no writes during its read is exact at once
  EXPECT_EQ(p.claim(), (SavedPosition{HISTORY, 19}));
}

TEST(ReplicaPosition, TheFileTextReadsBackAndDamageIsRefused) {
  const SavedPosition pos{18446744073709551615ull, 42};
  EXPECT_EQ(parse_position(position_text(pos)), pos);
  const std::string good = position_text(pos);
  for (const std::string& bad : std::vector<std::string>{
       std::string(), good.substr(0, good.size() - 1), fmt::format("{}x", good), "history 1\napplied 2\n",
        std::string("kord replica position v1\nhistory x\napplied 2\n"),
        std::string("kord replica position v1\nhistory 1\napplied 18446744073709551616\n")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_position(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace kord::replication
