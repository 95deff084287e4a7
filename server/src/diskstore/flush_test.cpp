// The flush of the data file and write_to_disk: exact images, failures that must leave the
// previous data file whole, retries, and the lock between two flushes.

#include "diskstore/flush.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "diskstore/paths.h"
#include "diskstore/testing_fs.h"

namespace kord::diskstore {
namespace {

using coredb::Coremap;
using coredb::Data;
using testing::FaultyFs;
using testing::ONE_ENTRY_IMAGE;

// With no entries the image is the u64 count alone, so a zero count is eight zero bytes.
const std::string EMPTY_IMAGE(8, '\0');
const std::string OLD_DATA = "previous data file";

std::shared_ptr<Coremap> table_of(std::initializer_list<std::pair<std::string, std::string>> kv) {
  auto table = std::make_shared<Coremap>();
  for (const auto& [k, v] : kv) table->insert(Data(k), Data(v));
  return table;
}

// Each test starts with OLD_DATA in PERSIST_FILE, so a flush that wrongly touches the data file
// shows up as changed bytes.
class FlushTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(DIR_REMOTE_SNAPSHOT);
    write_bytes(PERSIST_FILE, OLD_DATA);
  }
};

TEST_F(FlushTest, ReplacesTheDataFileWithTheExactImage) {
  ASSERT_TRUE(bgsave_blocking_section(*table_of({{"a", "b"}})));
  EXPECT_EQ(read_bytes(PERSIST_FILE), ONE_ENTRY_IMAGE);
  EXPECT_FALSE(std::filesystem::exists(PERSIST_TEMP_FILE));
}

TEST_F(FlushTest, EmptyTableIsEightZeroBytes) {
  ASSERT_TRUE(bgsave_blocking_section(Coremap()));
  EXPECT_EQ(read_bytes(PERSIST_FILE), EMPTY_IMAGE);
}

TEST_F(FlushTest, LeftoverTemporaryFileIsRewrittenWhole) {
  // The one-entry image is 26 bytes (8 count, 8 + 1 key, 8 + 1 value); without the truncation 974
  // stale bytes would follow it.
  write_bytes(PERSIST_TEMP_FILE, std::string(1000, 'x'));
  ASSERT_TRUE(bgsave_blocking_section(*table_of({{"a", "b"}})));
  EXPECT_EQ(read_bytes(PERSIST_FILE), ONE_ENTRY_IMAGE);
}

struct Failure {
  const char* op;
  int err;
  const char* text;
};

// gtest needs a unique suffix of letters, digits and underscores for each case, so op can serve
// only while no two cases share it.
std::string FailureName(const ::testing::TestParamInfo<Failure>& param) {
  return param.param.op;
}

class FlushFailure : public FlushTest, public ::testing::WithParamInterface<Failure> {};

// Each case stops the flush at or before the rename, the step that replaces PERSIST_FILE, so
// OLD_DATA must survive.
TEST_P(FlushFailure, ReturnsTheErrorAndKeepsThePreviousDataFile) {
  FaultyFs fs;
  fs.fail(GetParam().op, GetParam().err);
  auto result = bgsave_blocking_section(*table_of({{"a", "b"}}), fs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, GetParam().text);
  EXPECT_EQ(result.error().os_error, GetParam().err);
  EXPECT_EQ(read_bytes(PERSIST_FILE), OLD_DATA);
  // Whatever failed, the descriptor was closed; a later flush takes the lock and succeeds.
  ASSERT_TRUE(bgsave_blocking_section(*table_of({{"a", "b"}})));
  EXPECT_EQ(read_bytes(PERSIST_FILE), ONE_ENTRY_IMAGE);
}

// EWOULDBLOCK has the same value as EAGAIN on Linux, hence its text. The fsync_dir step is tested
// apart, because by then the rename has already replaced OLD_DATA.
INSTANTIATE_TEST_SUITE_P(
    EachStep, FlushFailure,
    ::testing::Values(
        Failure{"open", EACCES, "Failed to open '__kordata_file.bin': Permission denied"},
        Failure{"lock", EWOULDBLOCK,
                "Failed to lock '__kordata_file.bin': Resource temporarily unavailable"},
        Failure{"ftruncate", EIO, "Failed to truncate '__kordata_file.bin': Input/output error"},
        Failure{"seek", ESPIPE, "Failed to seek in '__kordata_file.bin': Illegal seek"},
        Failure{"write", ENOSPC, "Failed to write '__kordata_file.bin': No space left on device"},
        Failure{"fsync", EIO, "Failed to fsync '__kordata_file.bin': Input/output error"},
        Failure{"rename", EXDEV,
                "Failed to rename '__kordata_file.bin' to './data/data.bin': Invalid "
                "cross-device link"}),
    FailureName);

TEST_F(FlushTest, DirectorySyncFailureIsReportedAfterTheRename) {
  FaultyFs fs;
  fs.fail("fsync_dir", EIO);
  auto result = bgsave_blocking_section(*table_of({{"a", "b"}}), fs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Failed to fsync directory './data': Input/output error");
  // The new file is in place but its durability is unknown, so the caller must hear of it.
  EXPECT_EQ(read_bytes(PERSIST_FILE), ONE_ENTRY_IMAGE);
}

TEST_F(FlushTest, MissingDataDirectoryFailsAtTheRename) {
  // The temporary file lives in the working directory, so opening, writing and syncing it still
  // work; the rename is the first step that needs ./data.
  std::filesystem::remove_all(DATA_DIR);
  auto result = bgsave_blocking_section(*table_of({{"a", "b"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "Failed to rename '__kordata_file.bin' to './data/data.bin': No such file or "
            "directory");
}

TEST_F(FlushTest, InterruptedAndShortCallsAreRetried) {
  FaultyFs fs;
  fs.fail("ftruncate", EINTR, 2);
  fs.fail("write", EINTR, 3);
  fs.fail("fsync", EINTR, 2);
  // Five bytes a call splits even the 8-byte count into 5 + 3, so the flush must resume after
  // short writes as well as repeat interrupted calls.
  fs.limit_writes(5);
  ASSERT_TRUE(bgsave_blocking_section(*table_of({{"a", "b"}}), fs));
  EXPECT_EQ(read_bytes(PERSIST_FILE), ONE_ENTRY_IMAGE);
}

// Truncating only after the lock keeps a losing flush from cutting the file the winner is writing.
// Syncing before the rename keeps a crash from leaving the data file's name on incomplete content.
TEST_F(FlushTest, SyncsBeforeTheRenameAndTheDirectoryAfterIt) {
  FaultyFs fs;
  fs.limit_writes(20);
  ASSERT_TRUE(bgsave_blocking_section(*table_of({{"a", "b"}}), fs));
  // The count's place first, the entries, then the count once known.
  const std::vector<std::string> expected = {"open",      "lock",   "ftruncate", "seek",  "write",
                                             "write",     "seek",   "write",     "fsync", "rename",
                                             "fsync_dir", "unlock", "close"};
  EXPECT_EQ(fs.calls(), expected);
}

TEST_F(FlushTest, SecondFlushFailsAtOnceWhileTheFirstHoldsTheLock) {
  FaultyFs slow;
  std::promise<void> first_is_writing;
  std::promise<void> let_first_finish;
  auto resume = let_first_finish.get_future().share();
  // The flush writes more than once, and a second set_value on the same promise would throw, so
  // done lets only the first write signal and wait.
  slow.before("write", [&, done = false]() mutable {
    if (done) return;
    done = true;
    first_is_writing.set_value();
    resume.wait();
  });
  // std::launch::async forces a separate thread; a deferred task would start only at get(), and
  // the wait for the first write would never end.
  auto first = std::async(std::launch::async, [&] {
    return bgsave_blocking_section(*table_of({{"a", "b"}}), slow);
  });
  first_is_writing.get_future().wait();

  // The first flush is now stopped inside a write and holds the lock. This call must not wait for
  // it, since the first is released only afterwards.
  auto second = bgsave_blocking_section(*table_of({{"x", "y"}}));
  // Release before any assertion: an early return would destroy first, whose destructor waits for
  // its thread, while that thread still waits for this promise.
  let_first_finish.set_value();

  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().os_error, EWOULDBLOCK);
  EXPECT_EQ(second.error().text,
            "Failed to lock '__kordata_file.bin': Resource temporarily unavailable");
  ASSERT_TRUE(first.get());
  // Still the a/b image: the refused flush of x/y wrote nothing into the shared temporary file.
  EXPECT_EQ(read_bytes(PERSIST_FILE), ONE_ENTRY_IMAGE);
  // The first flush released its lock.
  EXPECT_TRUE(bgsave_blocking_section(*table_of({{"a", "b"}})));
}

// A flush that opened the temporary file just before another flush renamed it away must not
// truncate that inode: it is the live data file by then.
TEST_F(FlushTest, TemporaryFileRenamedBeforeTheLockIsNotTouched) {
  FaultyFs fs;
  // The hook runs between open and lock, so the flush holds a descriptor to an inode that now
  // bears the data file's name. The lock itself is free and cannot reveal the change.
  fs.before("lock", [] { std::filesystem::rename(PERSIST_TEMP_FILE, PERSIST_FILE); });
  write_bytes(PERSIST_TEMP_FILE, ONE_ENTRY_IMAGE);
  auto result = bgsave_blocking_section(*table_of({{"x", "y"}}), fs);
  ASSERT_FALSE(result);
  // The same code as for a held lock, so a caller can treat both alike; only the text differs.
  EXPECT_EQ(result.error().os_error, EWOULDBLOCK);
  EXPECT_EQ(result.error().text,
            "Failed to lock '__kordata_file.bin': another flush replaced it while this one "
            "waited");
  EXPECT_EQ(read_bytes(PERSIST_FILE), ONE_ENTRY_IMAGE);
}

TEST_F(FlushTest, WriteToDiskWritesTheImageInPlace) {
  const std::string path = std::string(DIR_SNAPSHOT) + "/snap";
  write_bytes(path, std::string(100, 'z'));  // longer than the image: must be truncated
  FaultyFs fs;
  // The 8-byte count takes 7 + 1, the 18-byte entry 7 + 7 + 4, and the count again after the seek
  // 7 + 1.
  fs.limit_writes(7);
  ASSERT_TRUE(write_to_disk(path, *table_of({{"a", "b"}}), fs));
  EXPECT_EQ(read_bytes(path), ONE_ENTRY_IMAGE);
  // Seven bytes a write: the count's place, the entry, then the count itself.
  const std::vector<std::string> expected = {"open", "write", "write", "write", "write", "write",
                                             "seek", "write", "write", "fsync", "close"};
  EXPECT_EQ(fs.calls(), expected);
  EXPECT_EQ(read_bytes(PERSIST_FILE), OLD_DATA);
}

TEST_F(FlushTest, WriteToDiskFailuresNameTheFile) {
  struct Case {
    const char* op;
    int err;
    const char* text;
  };
  const Case cases[] = {
      {"open", ENOENT, "Failed to open './data/snapshots/s1': No such file or directory"},
      {"write", EDQUOT, "Failed to write './data/snapshots/s1': Disk quota exceeded"},
      {"fsync", EIO, "Failed to fsync './data/snapshots/s1': Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    FaultyFs fs;
    fs.fail(c.op, c.err);
    auto result = write_to_disk("./data/snapshots/s1", *table_of({{"a", "b"}}), fs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.text);
  }
}

}  // namespace
}  // namespace kord::diskstore
