// MKSNAP through the dispatcher: immediate answers, the deferred disk work, the files it
// writes, and the order of answers in a batch that holds MKSNAP.

#include "admin/mksnap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "coredb/coredb.h"
#include "diskstore/snapshot.h"
#include "diskstore/snapshot_name.h"
#include "diskstore/testing_fs.h"
#include "protocol/parser.h"
#include "queryengine/queryengine.h"
#include "queryengine/test_session.h"

namespace kord::admin {
namespace {

namespace stdfs = std::filesystem;
using coredb::CoreDB;
using coredb::Coremap;
using coredb::Data;
using diskstore::testing::ONE_ENTRY_IMAGE;
using queryengine::testing::query_packet;

const std::string OKAY = "*1\n!1\n0\n";
const std::string ACTION_ERR = "*1\n!1\n3\n";
const std::string SERVER_ERR = "*1\n!1\n5\n";
const std::string BUSY = "*1\n!17\nerr-snapshot-busy\n";
const std::string DISABLED = "*1\n!21\nerr-snapshot-disabled\n";
const std::string BAD_NAME = "*1\n!25\nerr-invalid-snapshot-name\n";

class MksnapTest : public diskstore::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    stdfs::create_directories(diskstore::SNAP_REMOTE_DIR);
    table_->insert(Data("a"), Data("b"));
  }

  // Sends one packet the way a connection does: answers, runs every deferred job in turn (on
  // this thread; the connection uses the blocking pool), and returns the bytes written.
  // `deferred` counts the jobs.
  std::string send(const CoreDB& db, const std::string& packet) {
    auto parsed = protocol::parse(std::span<const char>(packet.data(), packet.size()));
    if (!parsed) {
      ADD_FAILURE() << "packet did not parse";
      return {};
    }
    flushes_before_ = con_.flush_count();
    auto pending = queryengine::execute_query(db, std::move(parsed->query), con_);
    while (pending) {
      ++deferred;
      EXPECT_EQ(con_.flush_count(), flushes_before_) << "flushed before the deferred answer";
      pending->run_blocking();
      pending = pending->finish(db, con_);
    }
    EXPECT_EQ(con_.flush_count(), flushes_before_ + 1);
    std::string written(con_.pending());
    con_.clear();
    return written;
  }
  std::string run(const CoreDB& db, std::initializer_list<std::string_view> words) {
    return send(db, query_packet(words));
  }

  static std::vector<std::string> local_snapshots() {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(diskstore::SNAP_DIR)) {
      if (!entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<Coremap> table_ = std::make_shared<Coremap>();
  CoreDB enabled_{table_, 3};
  CoreDB disabled_{table_};
  int deferred = 0;

 private:
  resp::ProtocolConnectionExt con_;
  std::uint64_t flushes_before_ = 0;
};

TEST_F(MksnapTest, TwoArgumentsAreAnActionErrorWithoutDiskWork) {
  EXPECT_EQ(run(enabled_, {"MKSNAP", "a", "b"}), ACTION_ERR);
  EXPECT_EQ(deferred, 0);
}

TEST_F(MksnapTest, ANamedSnapshotGoesToTheRemoteDirectory) {
  EXPECT_EQ(run(disabled_, {"mksnap", "backup"}), OKAY);
  EXPECT_EQ(deferred, 1);
  EXPECT_EQ(read_bytes("data/snapshots/remote/backup.snapshot"), ONE_ENTRY_IMAGE);
  // Only the snapshot itself is left in the directory (no temporary file).
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(diskstore::SNAP_REMOTE_DIR)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"backup.snapshot"});
}

TEST_F(MksnapTest, ANameMayPointIntoAnExistingSubdirectory) {
  stdfs::create_directory("data/snapshots/remote/nightly");
  EXPECT_EQ(run(enabled_, {"MKSNAP", "nightly/one"}), OKAY);
  EXPECT_EQ(read_bytes("data/snapshots/remote/nightly/one.snapshot"), ONE_ENTRY_IMAGE);
}

TEST_F(MksnapTest, AWriteFailureIsAServerError) {
  // The subdirectory does not exist, so the file cannot be created.
  EXPECT_EQ(run(enabled_, {"MKSNAP", "missing/one"}), SERVER_ERR);
}

struct NameCase {
  const char* label;
  std::string name;
};

class MksnapBadName : public MksnapTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(MksnapBadName, IsRefusedAndWritesNothing) {
  EXPECT_EQ(run(enabled_, {"MKSNAP", GetParam().name}), BAD_NAME);
  EXPECT_EQ(deferred, 0);
}

INSTANTIATE_TEST_SUITE_P(Names, MksnapBadName,
                         ::testing::Values(NameCase{"parent_first", "../escape"},
                                           NameCase{"parent_inside", "a/../../b"},
                                           NameCase{"absolute", "/tmp/x"},
                                           NameCase{"nul_byte", std::string("x\0/../y", 7)}),
                         [](const auto& case_info) { return std::string(case_info.param.label); });

TEST(RemoteSnapshotPath, AcceptsNamesThatStayInsideTheRemoteDirectory) {
  const std::pair<std::string, std::string> cases[] = {
      {"backup", "data/snapshots/remote/backup.snapshot"},
      {"a/b", "data/snapshots/remote/a/b.snapshot"},
      {"..x", "data/snapshots/remote/..x.snapshot"},
      // The suffix makes the last component "...snapshot", which is no parent step.
      {"a/..", "data/snapshots/remote/a/...snapshot"},
      {"..", "data/snapshots/remote/...snapshot"},
      {"", "data/snapshots/remote/.snapshot"},
  };
  for (const auto& [name, path] : cases) {
    EXPECT_EQ(remote_snapshot_path(name), std::optional<std::string>(path)) << name;
  }
}

TEST_F(MksnapTest, ALocalSnapshotWhileSnapshotsAreDisabledIsRefused) {
  EXPECT_EQ(run(disabled_, {"MKSNAP"}), DISABLED);
  EXPECT_EQ(deferred, 0);
  EXPECT_TRUE(local_snapshots().empty());
}

TEST_F(MksnapTest, ALocalSnapshotIsWrittenUnderItsUtcName) {
  EXPECT_EQ(run(enabled_, {"MKSNAP"}), OKAY);
  auto names = local_snapshots();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(diskstore::matches_snap_pattern(names[0])) << names[0];
  EXPECT_EQ(read_bytes(std::string(diskstore::SNAP_DIR) + "/" + names[0]), ONE_ENTRY_IMAGE);
}

TEST_F(MksnapTest, AtmostOneAndTwoSnapshotsInOneSecondStillLeaveOne) {
  CoreDB keep_one(table_, 1);
  // However the seconds fall, each answer is Okay and exactly one snapshot is left.
  EXPECT_EQ(run(keep_one, {"MKSNAP"}), OKAY);
  EXPECT_EQ(run(keep_one, {"MKSNAP"}), OKAY);
  EXPECT_EQ(local_snapshots().size(), 1u);
}

TEST_F(MksnapTest, AForeignFileInTheSnapshotDirectoryIsAServerError) {
  std::ofstream("data/snapshots/notes.txt") << "hello";
  EXPECT_EQ(run(enabled_, {"MKSNAP"}), SERVER_ERR);
  // A named snapshot does not look at the local directory.
  EXPECT_EQ(run(enabled_, {"MKSNAP", "still"}), OKAY);
}

TEST_F(MksnapTest, ASnapshotInProgressMakesItBusy) {
  enabled_.snapshot_state()->lock.lock();
  EXPECT_EQ(run(enabled_, {"MKSNAP"}), BUSY);
  enabled_.snapshot_state()->lock.unlock();
  EXPECT_TRUE(local_snapshots().empty());
}

TEST_F(MksnapTest, MksnapNeverChangesThePoisonedFlag) {
  enabled_.poison();
  EXPECT_EQ(run(enabled_, {"MKSNAP"}), OKAY);
  EXPECT_TRUE(enabled_.is_poisoned());
  enabled_.unpoison();
  std::ofstream("data/snapshots/notes.txt") << "hello";
  EXPECT_EQ(run(enabled_, {"MKSNAP"}), SERVER_ERR);
  EXPECT_FALSE(enabled_.is_poisoned());
}

TEST_F(MksnapTest, ABatchKeepsTheOrderOfAnswersAroundDeferredOnes) {
  // *3: GET a, MKSNAP one, DBSIZE, then a second batch element MKSNAP two, and SET x y.
  std::string packet = "*5\n";
  auto element = [](std::initializer_list<std::string_view> words) {
    return query_packet(words).substr(3);  // without the "*1\n" header
  };
  packet += element({"GET", "a"}) + element({"MKSNAP", "one"}) + element({"DBSIZE"}) +
            element({"MKSNAP", "two"}) + element({"SET", "x", "y"});
  EXPECT_EQ(send(disabled_, packet), "*5\n+1\nb\n!1\n0\n:1\n1\n!1\n0\n!1\n0\n");
  EXPECT_EQ(deferred, 2);
  EXPECT_EQ(read_bytes("data/snapshots/remote/one.snapshot"), ONE_ENTRY_IMAGE);
  // "two" was taken after DBSIZE and before SET x y.
  EXPECT_EQ(read_bytes("data/snapshots/remote/two.snapshot"), ONE_ENTRY_IMAGE);
  EXPECT_EQ(table_->len(), 2u);
}

TEST_F(MksnapTest, OtherActionsAreAnsweredWithoutADeferredPart) {
  EXPECT_EQ(run(enabled_, {"GET", "a"}), "*1\n+1\nb\n");
  EXPECT_EQ(run(enabled_, {"MKSNAPX"}), "*1\n!14\nUnknown action\n");
  EXPECT_EQ(deferred, 0);
}

}  // namespace
}  // namespace kord::admin
