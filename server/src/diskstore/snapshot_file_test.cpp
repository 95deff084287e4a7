// Crash-safe snapshot files: the target changes only by the final rename, and a failed write
// leaves neither a partial target nor the temporary file.

#include "diskstore/snapshot_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "diskstore/testing_fs.h"

namespace kord::diskstore {
namespace {

using coredb::Coremap;
using coredb::Data;
using testing::FaultyFs;
using testing::ONE_ENTRY_IMAGE;

// The table holds the single entry of ONE_ENTRY_IMAGE, and dir holds both target and temporary
// file, because the two must share a directory.
class SnapshotFileTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directory("dir");
    table_.insert(Data("a"), Data("b"));
  }
  Coremap table_;
};

TEST_F(SnapshotFileTest, WritesTheImageThroughTheTemporaryNameAndSyncsTheDirectory) {
  write_bytes("dir/snap", "previous");
  FaultyFs fs;
  ASSERT_TRUE(write_snapshot_file("dir/snap", "dir/.tmp", table_, fs));
  EXPECT_EQ(read_bytes("dir/snap"), ONE_ENTRY_IMAGE);
  EXPECT_FALSE(std::filesystem::exists("dir/.tmp"));
  // Three writes: room for the count, the entry, then after the seek the count itself. No lock
  // call appears, since callers must serialise themselves.
  EXPECT_EQ(fs.calls(), (std::vector<std::string>{"open", "write", "write", "seek", "write",
                                                  "fsync", "close", "rename", "fsync_dir"}));
}

class SnapshotFileFault : public SnapshotFileTest,
                          public ::testing::WithParamInterface<const char*> {};

// The clean-up calls ::unlink directly and ignores its result, so it bypasses the faulty double
// and does no harm in the open case, where no temporary file exists.
TEST_P(SnapshotFileFault, LeavesThePreviousFileWholeAndNoTemporaryFile) {
  write_bytes("dir/snap", "previous");
  FaultyFs fs;
  fs.fail(GetParam(), EIO);
  auto written = write_snapshot_file("dir/snap", "dir/.tmp", table_, fs);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_error, EIO);
  EXPECT_EQ(read_bytes("dir/snap"), "previous");
  EXPECT_FALSE(std::filesystem::exists("dir/.tmp"));
}

// fsync_dir is left out because the target is already replaced when it runs.
INSTANTIATE_TEST_SUITE_P(Steps, SnapshotFileFault,
                         ::testing::Values("open", "write", "fsync", "rename"));

TEST_F(SnapshotFileTest, AFailedDirectorySyncIsReportedWithTheDirectory) {
  FaultyFs fs;
  fs.fail("fsync_dir", EIO);
  auto written = write_snapshot_file("dir/snap", "dir/.tmp", table_, fs);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "Failed to fsync directory 'dir': Input/output error");
}

// The last slash decides, so /abs/dir/x gives /abs/dir. The root case needs its own branch:
// cutting /x.snapshot at index 0 would give an empty string, not /.
TEST(ParentDir, NamesTheDirectoryOfAPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"data/snapshots/remote/x.snapshot", "data/snapshots/remote"},
      {"x.snapshot", "."},
      {"/x.snapshot", "/"},
      {"/abs/dir/x", "/abs/dir"},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(parent_dir(path), dir) << path;
}

}  // namespace
}  // namespace kord::diskstore
