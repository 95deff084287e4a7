// A replica's own write log: records logged with the primary's numbers, confirmations that never
// run ahead of what the log synced, and a full copy that leaves no record of the old table
// behind and no position that would resume from it.

#include "replication/replica_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "diskstore/testing_fs.h"
#include "writelog/record.h"
#include "writelog/replay.h"
#include "writelog/segments.h"

namespace kord::replication {
namespace {

constexpr const char* POSITION = "./data/replica.pos";
constexpr std::uint64_t OLD_HISTORY = 5;
constexpr std::uint64_t NEW_HISTORY = 9;

class ReplicaLogTest : public diskstore::testing::ScratchDirTest {
 protected:
  // A replica at record `applied` of OLD_HISTORY, whose log goes on after it.
  void open(writelog::SyncPolicy policy, std::uint64_t applied) {
    position = std::make_unique<ReplicaPosition>(SavedPosition{OLD_HISTORY, applied});
    auto opened = writelog::WriteLog::open(policy, {applied + 1, 1}, fs);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    wlog = *opened;
    rlog = std::make_unique<ReplicaLog>(
        *wlog, *position,
        [this](const coredb::Coremap& t) -> std::expected<void, std::string> {
          position_file_at_save = std::filesystem::exists(POSITION);
          saved_keys = t.len();
          if (fail_save) return std::unexpected(std::string("the disk is full"));
          return {};
        },
        std::make_shared<std::mutex>(), POSITION);
    rlog->begin();
  }
  // A record applied by the replica, as the applier does it.
  void apply_put(std::uint64_t seq, const std::string& key) {
    const std::string value = fmt::format("v{}", seq);
    table.insert(coredb::Data(key), coredb::Data(value));
    rlog->append(writelog::Record{writelog::Kind::Put, seq, key, value});
    position->applied(seq);
  }
  std::map<std::string, std::string> replayed() {
    coredb::Coremap out;
    auto r = writelog::replay(out);
    EXPECT_TRUE(r.has_value()) << r.error();
    std::map<std::string, std::string> got;
    out.for_each([&](const coredb::Data& k, const coredb::Data& v) {
      got.emplace(std::string(k.view()), std::string(v.view()));
    });
    return got;
  }

  diskstore::testing::FaultyFs fs;
  coredb::Coremap table;
  std::unique_ptr<ReplicaPosition> position;
  std::shared_ptr<writelog::WriteLog> wlog;
  std::unique_ptr<ReplicaLog> rlog;
  bool position_file_at_save = false;
  std::size_t saved_keys = 0;
  bool fail_save = false;
};

TEST_F(ReplicaLogTest, RecordsKeepThePrimarysNumbersAndReplayRebuildsThem) {
  open(writelog::SyncPolicy::Always, 100);
  apply_put(101, "a");
  apply_put(102, "b");
  auto held = rlog->settle(true);
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(*held, 102u);
  wlog->stop();
  EXPECT_EQ(replayed(), (std::map<std::string, std::string>{{"a", "v101"}, {"b", "v102"}}));
  coredb::Coremap again;
  auto outcome = writelog::replay(again);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->next_seq, 103u);  // a restart resumes from the record after the last
}

TEST_F(ReplicaLogTest, AFailedSyncIsReportedAndNothingPastTheLastSyncedRecordIsConfirmed) {
  open(writelog::SyncPolicy::Always, 10);
  apply_put(11, "a");
  ASSERT_EQ(rlog->settle(true).value_or(0), 11u);
  fs.fail("fdatasync", EIO);
  apply_put(12, "b");
  apply_put(13, "c");
  auto held = rlog->settle(true);
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().find("after 11"), std::string::npos) << held.error();
  EXPECT_EQ(rlog->durable(), 11u);
  // Later records cannot paper over the hole.
  apply_put(14, "d");
  EXPECT_FALSE(rlog->settle(false).has_value());
}

// A link that ends while an `everysec` log has not yet synced its records: when that sync
// fails during the next link, the loss is still seen, and the position to go back to is the
// last record synced, not where the next link began.
TEST_F(ReplicaLogTest, AFailureOfRecordsOfAnEarlierLinkIsStillSeen) {
  open(writelog::SyncPolicy::EverySecond, 10);
  fs.fail("fdatasync", EIO);
  apply_put(11, "a");
  apply_put(12, "b");
  rlog->begin();  // the link came back before the log's sync
  apply_put(13, "c");
  // The log syncs within a second: until then nothing is known to be lost.
  std::expected<std::uint64_t, std::string> held;
  for (int i = 0; i < 300 && (held = rlog->settle(false)).has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(rlog->durable(), 10u);
}

TEST_F(ReplicaLogTest, AFullCopyRemovesThePositionFirstAndStartsTheLogAtTheImage) {
  open(writelog::SyncPolicy::Always, 0);
  for (std::uint64_t i = 1; i <= 30; ++i) apply_put(i, fmt::format("old{}", i));
  ASSERT_TRUE(rlog->settle(true).has_value());
  ASSERT_TRUE(write_position(SavedPosition{OLD_HISTORY, 30}, POSITION).has_value());

  coredb::Coremap image;
  image.insert(coredb::Data("new"), coredb::Data("1"));
  // An image of another history, whose records follow from 7; exact at once.
  auto replaced = rlog->replace(table, 7, 7, [&] {
    table.replace_at_once(image);
    position->swapped_in(NEW_HISTORY, 7, 7);
  });
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_FALSE(position_file_at_save);
  EXPECT_EQ(saved_keys, 1u);
  // No record of the old table is left to be replayed over the saved image.
  EXPECT_TRUE(replayed().empty());
  apply_put(7, "next");
  ASSERT_EQ(rlog->settle(true).value_or(0), 7u);
  wlog->stop();
  EXPECT_EQ(replayed(), (std::map<std::string, std::string>{{"next", "v7"}}));
  // The saved image covers the records below 7; a restart goes on from the log's last record.
  EXPECT_EQ(read_position(POSITION).value(), (SavedPosition{NEW_HISTORY, 6}));
}

TEST_F(ReplicaLogTest, APositionIsClaimedOnlyOnceTheImagesCatchUpIsDurable) {
  open(writelog::SyncPolicy::Always, 0);
  auto replaced = rlog->replace(table, 5, 8, [&] { position->swapped_in(NEW_HISTORY, 5, 8); });
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_FALSE(std::filesystem::exists(POSITION));
  apply_put(5, "a");
  apply_put(6, "b");
  ASSERT_TRUE(rlog->settle(true).has_value());
  EXPECT_FALSE(std::filesystem::exists(POSITION));  // the table is not yet exact
  apply_put(7, "c");
  ASSERT_TRUE(rlog->settle(true).has_value());
  EXPECT_EQ(read_position(POSITION).value(), (SavedPosition{NEW_HISTORY, 7}));
}

TEST_F(ReplicaLogTest, AFullCopyThatCannotBeSavedLeavesNoPosition) {
  open(writelog::SyncPolicy::Always, 0);
  apply_put(1, "a");
  ASSERT_TRUE(rlog->settle(true).has_value());
  ASSERT_TRUE(write_position(SavedPosition{OLD_HISTORY, 1}, POSITION).has_value());
  fail_save = true;
  auto replaced = rlog->replace(table, 3, 3, [&] { position->swapped_in(NEW_HISTORY, 3, 3); });
  ASSERT_FALSE(replaced.has_value());
  EXPECT_NE(replaced.error().find("the disk is full"), std::string::npos) << replaced.error();
  EXPECT_FALSE(std::filesystem::exists(POSITION));
}

}  // namespace
}  // namespace kord::replication
