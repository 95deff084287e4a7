// The history a starting primary goes on with, and its file.

#include "replication/history.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kord::replication {
namespace {

constexpr std::uint64_t H = 0x1234abcd5678ef00;

// Runs a table of starts, most of them against a clean stop that ended before record 501 with 40
// keys saved. The reasons are compared word for word, so rewording a message in choose_history()
// fails here.
TEST(HistoryChoice, GoesOnOnlyAfterACleanStopWhoseNumbersAndDataContinue) {
  const HistoryRecord clean{H, CleanStop{501, 40}};
  const HistoryRecord crashed{H, std::nullopt};
  struct Case {
    const char* what;
    std::optional<HistoryRecord> prior;
    StartFacts now;
    bool keep;
    const char* reason;
  };
  // The four values of each start are, in order, restoring, logged, next_seq and keys. The cases
  // at 500 and 502 show that the number must match exactly, not merely be high enough.
  const Case cases[] = {
      {"clean stop, numbers and keys go on", clean, {false, true, 501, 40}, true, ""},
      {"first start", std::nullopt, {false, true, 1, 0}, false, "no earlier history here"},
      {"crash: records it streamed may be lost",
       crashed,
       {false, true, 501, 40},
       false,
       "the last run did not stop cleanly, so it may have streamed records it lost"},
      {"snapshot restored", clean, {true, true, 501, 40}, false, "a snapshot was restored"},
      {"no write log",
       clean,
       {false, false, 1, 40},
       false,
       "without a write log the numbers start again"},
      {"numbers behind the clean stop",
       clean,
       {false, true, 500, 40},
       false,
       "the numbers do not go on from the clean stop (it ended before record 501, this run "
       "starts at 500)"},
      {"numbers past the clean stop",
       clean,
       {false, true, 502, 40},
       false,
       "the numbers do not go on from the clean stop (it ended before record 501, this run "
       "starts at 502)"},
      {"data file changed",
       clean,
       {false, true, 501, 39},
       false,
       "the table holds 39 keys, the clean stop saved 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = choose_history(c.prior, c.now);
    EXPECT_EQ(got.keep, c.keep);
    EXPECT_EQ(got.reason, c.reason);
  }
}

// The same id without its clean part gives 1, so the id alone does not carry the count on.
TEST(HistoryChoice, AnEmptyLogNumbersOnFromACleanStopOnly) {
  EXPECT_EQ(numbering_from(HistoryRecord{H, CleanStop{77, 3}}), 77u);
  EXPECT_EQ(numbering_from(HistoryRecord{H, std::nullopt}), 1u);
  EXPECT_EQ(numbering_from(std::nullopt), 1u);
}

TEST(HistoryFile, TextRoundTripsAndDamageIsRefused) {
  // These are the ends of the accepted range: 1 is the least history and next number
  // parse_history() takes, 0 keys is allowed, and 2^64 - 1 is the most 64 bits hold.
  for (const HistoryRecord& r :
       {HistoryRecord{H, std::nullopt}, HistoryRecord{1, CleanStop{1, 0}},
        HistoryRecord{~std::uint64_t{0}, CleanStop{~std::uint64_t{0}, ~std::uint64_t{0}}}}) {
    EXPECT_EQ(parse_history(history_text(r)), r);
  }
  // A round trip would still pass if writer and parser changed together; the literal text pins the
  // format that files on disk have.
  EXPECT_EQ(history_text(HistoryRecord{7, CleanStop{9, 2}}),
            "kord history v1\nhistory 7\nnext 9\nkeys 2\n");
  // The number in the last text is 2^64, one more than 64 bits hold.
  for (const char* bad : {
           "",
           "kord history v1\n",
           "kord history v2\nhistory 7\n",
           "kord history v1\nhistory 0\n",          // 0 is what a replica without one sends
           "kord history v1\nhistory 7\nnext 9\n",  // a clean stop without its key count
           "kord history v1\nhistory 7\nnext 0\nkeys 1\n",
           "kord history v1\nhistory 7\nkeys 1\nnext 9\n",
           "kord history v1\nhistory 7\nnext 9\nkeys 2\nextra\n",
           "kord history v1\nhistory 7",  // torn
           "kord history v1\nhistory 18446744073709551616\n",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_history(bad));
  }
}

TEST(HistoryFile, WrittenReadAndRemoved) {
  // The process id keeps test runs going at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kord_history_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "history").string();
  const auto none = read_history(path);
  // The outer check asks whether the read worked, the inner one whether there was a record.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const HistoryRecord r{H, CleanStop{10, 4}};
  ASSERT_TRUE(write_history(r, path));
  const auto got = read_history(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional(r));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  ASSERT_TRUE(write_history(std::nullopt, path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(write_history(std::nullopt, path));  // nothing to remove is no error
  // The header is right and only the number is not, so the parser gets as far as the history line.
  // The file exists, so the answer must be an error, not the empty result of a missing file.
  std::ofstream(path) << "kord history v1\nhistory x\n";
  const auto damaged = read_history(path);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "The history in '" + path + "' is damaged");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kord::replication
