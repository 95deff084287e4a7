// Replay: records applied in the order in which they took effect, only those the data file
// does not cover, torn tails cut, and an untrustworthy log refused without touching anything.

#include "writelog/replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "diskstore/testing_fs.h"
#include "writelog/record.h"
#include "writelog/segments.h"

namespace kord::writelog {
namespace {

using diskstore::posix_fs;

class ReplayTest : public diskstore::testing::ScratchDirTest {
 protected:
  // Writes segment `number` with base `base` holding the records `fill` appends.
  void segment(std::uint64_t number, std::uint64_t base,
               const std::function<void(std::vector<char>&)>& fill) {
    auto fd = create_segment(posix_fs(), number, base);
    ASSERT_TRUE(fd.has_value()) << fd.error().text;
    posix_fs().close(*fd);
    std::vector<char> records;
    fill(records);
    std::string bytes = read_bytes(segment_path(number));
    bytes.append(records.begin(), records.end());
    write_bytes(segment_path(number), bytes);
  }
  std::string value_of(const std::string& key) {
    auto v = table.get(key);
    return v ? std::string(v->view()) : "<absent>";
  }
  std::uintmax_t size_of(std::uint64_t number) {
    return std::filesystem::file_size(segment_path(number));
  }

  coredb::Coremap table;
};

TEST_F(ReplayTest, NoLogLeavesTheTableAsLoaded) {
  table.insert(coredb::Data("k"), coredb::Data("v"));
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->segments, 0u);
  EXPECT_EQ(out->next_seq, 1u);
  EXPECT_EQ(out->next_segment, 1u);
  EXPECT_EQ(value_of("k"), "v");
}

TEST_F(ReplayTest, RecordsApplyInSequenceOrderNotFileOrder) {
  // Appended out of order, as two workers may: the later write to "k" came first in the file.
  segment(1, 1, [](auto& out) {
    append_put(out, 3, "k", "third");
    append_put(out, 1, "k", "first");
    append_del(out, 2, "gone");
    append_put(out, 4, "other", "x");
  });
  table.insert(coredb::Data("gone"), coredb::Data("old"));
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(value_of("k"), "third");
  EXPECT_EQ(value_of("gone"), "<absent>");
  EXPECT_EQ(value_of("other"), "x");
  EXPECT_EQ(out->records, 4u);
  EXPECT_EQ(out->next_seq, 5u);
  EXPECT_EQ(out->next_segment, 2u);
}

TEST_F(ReplayTest, RecordsBelowTheOldestBaseAreCoveredByTheDataFile) {
  // The data file was saved after a roll-over to segment 2 (base 10): a write numbered 9 that
  // reached the log late must not undo the newer value that the data file holds.
  segment(2, 10, [](auto& out) {
    append_put(out, 9, "k", "older");
    append_put(out, 10, "n", "new");
  });
  segment(3, 20, [](auto& out) {
    append_clear(out, 12);
    append_put(out, 13, "after", "1");
  });
  table.insert(coredb::Data("k"), coredb::Data("saved"));
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(value_of("k"), "<absent>");  // cleared by record 12
  EXPECT_EQ(value_of("n"), "<absent>");
  EXPECT_EQ(value_of("after"), "1");
  EXPECT_EQ(out->records, 3u);
  EXPECT_EQ(out->next_seq, 20u);  // no record reached the newest base
  EXPECT_EQ(out->next_segment, 4u);
}

TEST_F(ReplayTest, ATornLastRecordIsCutOffAndTheRestApplied) {
  std::size_t whole = 0;
  segment(1, 1, [&](auto& out) {
    append_put(out, 1, "a", "1");
    whole = SEGMENT_HEADER + out.size();
    std::vector<char> torn;
    append_put(torn, 2, "b", "2");
    out.insert(out.end(), torn.begin(), torn.end() - 3);
  });
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(value_of("a"), "1");
  EXPECT_EQ(value_of("b"), "<absent>");
  EXPECT_EQ(size_of(1), whole);
}

TEST_F(ReplayTest, ADamagedLastRecordIsATornTail) {
  std::size_t whole = 0;
  segment(1, 1, [&](auto& out) {
    append_put(out, 1, "a", "1");
    whole = SEGMENT_HEADER + out.size();
    append_put(out, 2, "b", "2");
    out.back() ^= 1;
  });
  ASSERT_TRUE(replay(table).has_value());
  EXPECT_EQ(value_of("b"), "<absent>");
  EXPECT_EQ(size_of(1), whole);
}

TEST_F(ReplayTest, ZerosAfterTheLastRecordAreSpaceWrittenAheadNotATornTail) {
  segment(1, 1, [](auto& out) {
    append_put(out, 1, "a", "1");
    out.resize(out.size() + 4096, '\0');
  });
  const auto size = size_of(1);
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(value_of("a"), "1");
  EXPECT_EQ(size_of(1), size);  // left alone, and no warning
}

TEST_F(ReplayTest, ATornRecordInTheSpaceWrittenAheadIsCutOff) {
  std::size_t whole = 0;
  segment(1, 1, [&](auto& out) {
    append_put(out, 1, "a", "1");
    whole = SEGMENT_HEADER + out.size();
    std::vector<char> torn;
    append_put(torn, 2, "b", "2");
    out.insert(out.end(), torn.begin(), torn.begin() + 20);
    out.resize(out.size() + 4096, '\0');
  });
  ASSERT_TRUE(replay(table).has_value());
  EXPECT_EQ(value_of("b"), "<absent>");
  EXPECT_EQ(size_of(1), whole);
}

TEST_F(ReplayTest, ADamagedRecordBeforeWholeOnesRefusesAndTouchesNothing) {
  std::size_t damaged_at = 0;
  segment(1, 1, [&](auto& out) {
    append_put(out, 1, "a", "1");
    damaged_at = SEGMENT_HEADER + out.size();
    append_put(out, 2, "b", "2");
    out.back() ^= 1;
    append_put(out, 3, "c", "3");
  });
  // A torn tail in the newer segment must not be cut either when the older one is refused.
  segment(2, 4, [](auto& out) { out.push_back('x'); });
  const std::string before1 = read_bytes(segment_path(1));
  const std::string before2 = read_bytes(segment_path(2));
  auto out = replay(table);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(),
            "The write log cannot be trusted: a damaged record before whole ones in '" +
                segment_path(1) + "' at offset " + std::to_string(damaged_at));
  EXPECT_EQ(table.len(), 0u);
  EXPECT_EQ(read_bytes(segment_path(1)), before1);
  EXPECT_EQ(read_bytes(segment_path(2)), before2);
}

TEST_F(ReplayTest, ASegmentWithoutAValidHeaderRefuses) {
  segment(1, 1, [](auto&) {});
  std::string bytes = read_bytes(segment_path(1));
  bytes[3] ^= 1;
  write_bytes(segment_path(1), bytes);
  auto out = replay(table);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "The write log cannot be trusted: no valid segment header in '" +
                             segment_path(1) + "' at offset 0");
}

TEST_F(ReplayTest, OtherFilesInTheDirectoryAreIgnored) {
  segment(1, 1, [](auto& out) { append_put(out, 1, "a", "1"); });
  write_bytes(std::string(WRITELOG_DIR) + "/segment-00000000000000000002.log.tmp", "junk");
  write_bytes(std::string(WRITELOG_DIR) + "/notes.txt", "junk");
  auto out = replay(table);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->segments, 1u);
  EXPECT_EQ(value_of("a"), "1");
}

}  // namespace
}  // namespace kord::writelog
