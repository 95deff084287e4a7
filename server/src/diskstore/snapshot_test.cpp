// The snapshot engine: building the list from the directory, names, rotation, refusals of
// foreign files, failures and their log lines.

#include "diskstore/snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diskstore/snapshot_name.h"
#include "diskstore/testing_fs.h"
#include "testing/log_capture.h"

namespace kord::diskstore {
namespace {

namespace stdfs = std::filesystem;
using coredb::CoreDB;
using coredb::Coremap;
using coredb::Data;
using testing::FaultyFs;
using testing::ONE_ENTRY_IMAGE;

// Tests add seconds to this, so T0 + 1 is named 20240501-120001.snapshot.
constexpr std::time_t T0 = 1714564800;  // 20240501-120000

// The path in the form the engine lists and logs it: T0 gives
// data/snapshots/20240501-120000.snapshot, relative to the working directory.
std::string snap(std::time_t t) { return std::string(SNAP_DIR) + "/" + snapshot_name_at(t); }

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
// Creating the remote directory creates SNAP_DIR above it too, and puts in place the one
// subdirectory that the listing must skip.
void make_snapshot_dir() { stdfs::create_directories(SNAP_REMOTE_DIR); }
// The engine's listing goes by names, so any content will do for an existing snapshot.
void touch(const std::string& path) { write_file(path, "old"); }

// Every message of the engine's target while it lives, trace level included, each after its
// level name.
class EngineLog : public kord::testing::LogCapture {
 public:
  // The pattern carries no time, so whole lines can be compared; trace level is needed because the
  // lock messages are logged there.
  EngineLog()
      : LogCapture("kord::diskstore::snapshot",
                   {.pattern = "%l %v", .level = spdlog::level::trace}) {}
};

class SnapshotEngineTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Only the parent is made here: the engine creates SNAP_DIR itself, but just that one level.
    stdfs::create_directory("data");
    db_table_->insert(Data("a"), Data("b"));
  }

  // One handle per test (so one snapshot lock), made with the first `atmost` asked for.
  CoreDB db(std::uint64_t atmost) {
    // Later calls get the same handle even if they ask for another number; the limit an engine
    // rotates by is the one passed to create.
    if (!db_) db_.emplace(db_table_, atmost);
    return *db_;
  }

  // A clock that gives `times` one after the other (the last one from then on).
  static SnapshotEngine::Clock clock_of(std::vector<std::time_t> times) {
    // A std::function may be copied, so the times and the position are shared by pointer and the
    // copies advance together. The list must not be empty, since size() - 1 would wrap around.
    auto shared = std::make_shared<std::vector<std::time_t>>(std::move(times));
    auto next = std::make_shared<std::size_t>(0);
    return [shared, next] {
      // With two times the third call has *next at 2, which min cuts to index 1, so the last time
      // repeats.
      std::size_t i = std::min(*next, shared->size() - 1);
      ++*next;
      return (*shared)[i];
    };
  }

  SnapshotEngine engine(std::uint64_t atmost, std::vector<std::time_t> times,
                        FileSystem& fs = posix_fs()) {
    // The same number goes to the engine and to the handle, though a handle made earlier in the
    // test keeps its own.
    auto made = SnapshotEngine::create(atmost, db(atmost), clock_of(std::move(times)), fs);
    EXPECT_TRUE(made) << made.error().display();
    return std::move(*made);
  }

  // The file names in SNAP_DIR (directories left out), sorted.
  static std::vector<std::string> files_on_disk() {
    // The temporary file is not filtered out, so comparing this list with the expected names also
    // proves that no partial file was left behind. Sorting is needed because directory_iterator
    // promises no order.
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(SNAP_DIR)) {
      if (!entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Times must be given in ascending order to equal the sorted result of files_on_disk.
  static std::vector<std::string> names_at(std::initializer_list<std::time_t> times) {
    std::vector<std::string> names;
    for (auto t : times) names.push_back(snapshot_name_at(t));
    return names;
  }
  // The order matters here too: it is compared with snaps(), whose front is the next path to be
  // deleted.
  static std::deque<std::string> paths_at(std::initializer_list<std::time_t> times) {
    std::deque<std::string> paths;
    for (auto t : times) paths.push_back(snap(t));
    return paths;
  }

  // Held by shared pointer so that a test can change the table after the handle and engine exist
  // and see the change in the next snapshot.
  std::shared_ptr<Coremap> db_table_ = std::make_shared<Coremap>();
  std::optional<CoreDB> db_;
};

TEST_F(SnapshotEngineTest, CreatesTheDirectoryAndStartsEmpty) {
  auto made = SnapshotEngine::create(3, db(3));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(made->snaps().empty());
  EXPECT_TRUE(stdfs::is_directory(SNAP_DIR));
}

TEST_F(SnapshotEngineTest, ExistingSnapshotsAreListedOldestFirst) {
  make_snapshot_dir();
  // Created newest first, so no listing order could pass for sorted by accident.
  for (std::time_t t : {T0 + 7200, T0, T0 + 60, T0 + 86400 * 40}) touch(snap(t));
  touch(std::string(SNAP_DIR) + "/" + SNAP_TEMP_NAME);  // a leftover of a crash: skipped
  touch(std::string(SNAP_REMOTE_DIR) + "/anything");    // remote files are not local snapshots
  auto made = SnapshotEngine::create(3, db(3));
  ASSERT_TRUE(made) << made.error().display();
  // Sorting by name is sorting by time because the fields run from year to second with fixed
  // widths; 40 days later, 20240610-120000, comes last.
  EXPECT_EQ(made->snaps(), paths_at({T0, T0 + 60, T0 + 7200, T0 + 86400 * 40}));
}

// The prepare functions are lambdas without captures, so they fit a plain function pointer. They
// run in the test body, after the fixture has made "data".
struct RefusalCase {
  const char* label;
  void (*prepare)();
  const char* display;
};

class SnapshotEngineRefusal : public SnapshotEngineTest,
                              public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SnapshotEngineRefusal, RefusesToStart) {
  GetParam().prepare();
  auto made = SnapshotEngine::create(3, db(3));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().display(), GetParam().display);
}

// When SNAP_DIR is a file, mkdir reports that it exists, which create accepts, so the error comes
// from the listing. Without "data" mkdir itself fails, as it creates one level only. The expected
// engine errors have no separator between "error" and the message, as display() joins them
// directly.
INSTANTIATE_TEST_SUITE_P(
    Directories, SnapshotEngineRefusal,
    ::testing::Values(
        RefusalCase{"foreign_directory",
                    [] {
                      make_snapshot_dir();
                      stdfs::create_directory(std::string(SNAP_DIR) + "/old");
                    },
                    "Snapshot engine errorThe snapshot directory contains unrecognized "
                    "files/directories"},
        RefusalCase{"text_file_with_an_ordinary_name",
                    [] {
                      make_snapshot_dir();
                      // A valid snapshot beside the foreign file shows that one bad name is enough
                      // to refuse the directory.
                      touch(snap(T0));
                      write_file(std::string(SNAP_DIR) + "/notes.txt", "hello");
                    },
                    "Snapshot engine errorThe snapshot file names have invalid characters. "
                    "This should not happen! Please report an error"},
        RefusalCase{"name_with_a_trailing_line_feed",
                    [] {
                      make_snapshot_dir();
                      // In many regex settings $ also matches before a final line feed; the name
                      // pattern is compiled so that it does not.
                      touch(snap(T0) + "\n");
                    },
                    "Snapshot engine errorThe snapshot file names have invalid characters. "
                    "This should not happen! Please report an error"},
        RefusalCase{"snapshot_path_is_a_file", [] { write_file(SNAP_DIR, "x"); },
                    "Snapshot engine IOError:Not a directory"},
        RefusalCase{"no_data_directory", [] { stdfs::remove("data"); },
                    "Snapshot engine IOError:No such file or directory"}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

TEST_F(SnapshotEngineTest, WritesTheTableUnderTheUtcNameAndLeavesNoTemporaryFile) {
  auto e = engine(3, {T0});
  ASSERT_TRUE(e.mksnap());
  EXPECT_EQ(read_bytes(snap(T0)), ONE_ENTRY_IMAGE);
  EXPECT_EQ(files_on_disk(), names_at({T0}));
  EXPECT_EQ(e.snaps(), paths_at({T0}));
}

TEST_F(SnapshotEngineTest, TheFourthSnapshotWithAtmostThreeDeletesTheFirst) {
  auto e = engine(3, {T0, T0 + 1, T0 + 2, T0 + 3});
  // After three calls the list is full; the fourth makes it four long and the oldest, T0, is
  // evicted and its file deleted.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(e.mksnap()) << i;
  EXPECT_EQ(files_on_disk(), names_at({T0 + 1, T0 + 2, T0 + 3}));
  EXPECT_EQ(e.snaps(), paths_at({T0 + 1, T0 + 2, T0 + 3}));
}

TEST_F(SnapshotEngineTest, AtmostZeroNeverDeletes) {
  // A limit of 0 means no limit, not a list of length zero, so five snapshots stay.
  auto e = engine(0, {T0, T0 + 1, T0 + 2, T0 + 3, T0 + 4});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(e.mksnap()) << i;
  EXPECT_EQ(files_on_disk(), names_at({T0, T0 + 1, T0 + 2, T0 + 3, T0 + 4}));
}

TEST_F(SnapshotEngineTest, ASnapshotInTheSameSecondReplacesTheFileAndIsNeverDeleted) {
  // Limit 1 is the sharpest case: if the repeated path were appended as a second entry, evicting
  // the older one would delete the file just written.
  auto e = engine(1, {T0, T0});
  ASSERT_TRUE(e.mksnap());
  // The changed value is the last byte of the image, which tells the second write from the first.
  db_table_->insert(Data("a"), Data("c"));
  ASSERT_TRUE(e.mksnap());
  EXPECT_EQ(files_on_disk(), names_at({T0}));
  EXPECT_EQ(read_bytes(snap(T0)).back(), 'c');
  EXPECT_EQ(e.snaps(), paths_at({T0}));
}

TEST_F(SnapshotEngineTest, ASameSecondRepeatDoesNotLeaveAStaleEntryToDeleteLater) {
  // Five calls make four distinct names. The repeat leaves the list at one entry, so T0 is evicted
  // only by the fifth call, when the list would reach four.
  auto e = engine(3, {T0, T0, T0 + 1, T0 + 2, T0 + 3});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(e.mksnap()) << i;
  EXPECT_EQ(files_on_disk(), names_at({T0 + 1, T0 + 2, T0 + 3}));
  EXPECT_EQ(e.snaps(), paths_at({T0 + 1, T0 + 2, T0 + 3}));
}

TEST_F(SnapshotEngineTest, ADirectoryHoldingMoreThanAtmostIsTrimmedOldestFirst) {
  make_snapshot_dir();
  // Five old files and one new snapshot make six entries; with a limit of 2 the four oldest, T0 to
  // T0 + 3, go in one call, which gives the four log lines counted below.
  for (std::time_t t : {T0 + 4, T0 + 1, T0 + 3, T0 + 2, T0}) touch(snap(t));
  EngineLog log;
  auto e = engine(2, {T0 + 10});
  ASSERT_TRUE(e.mksnap());
  EXPECT_EQ(files_on_disk(), names_at({T0 + 4, T0 + 10}));
  EXPECT_EQ(e.snaps(), paths_at({T0 + 4, T0 + 10}));
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info Successfully removed old snapshot"), 4);
}

TEST_F(SnapshotEngineTest, SuccessLogsEveryStepInOrder) {
  auto e = engine(1, {T0, T0 + 1});
  ASSERT_TRUE(e.mksnap());
  // Capture starts after the first snapshot, so the lines are those of the second call alone, the
  // one that both writes and deletes.
  EngineLog log;
  ASSERT_TRUE(e.mksnap());
  // The comparison is exact: on success the closing line reads "on snapshot service", while failed
  // runs log "on the snapshot service".
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "trace Snapshotting was initiated",
                             "trace Acquired a lock on the snapshot service",
                             "info Successfully created snapshot",
                             "info Snapshot written to '" + snap(T0 + 1) + "'",
                             "info Successfully removed old snapshot",
                             "info Removed old snapshot '" + snap(T0) + "'",
                             "trace Released lock on snapshot service",
                         }));
}

TEST_F(SnapshotEngineTest, AnOldSnapshotAlreadyGoneCountsAsRemoved) {
  auto e = engine(1, {T0, T0 + 1});
  ASSERT_TRUE(e.mksnap());
  stdfs::remove(snap(T0));  // as another engine's rotation would
  // Evicting T0 finds no file, and since the aim of the deletion is already met, the call still
  // returns true.
  EXPECT_TRUE(e.mksnap());
  EXPECT_EQ(files_on_disk(), names_at({T0 + 1}));
}

TEST_F(SnapshotEngineTest, AFailedDeletionIsLoggedAndReportedAfterTheSnapshotIsWritten) {
  auto e = engine(1, {T0, T0 + 1});
  ASSERT_TRUE(e.mksnap());
  // A non-empty directory under the old name cannot be unlinked.
  stdfs::remove(snap(T0));
  // The directory takes the name of the tracked snapshot, so the next rotation tries to unlink it.
  stdfs::create_directory(snap(T0));
  touch(snap(T0) + "/inside");
  EngineLog log;
  // False here does not mean that there is no new snapshot: the write comes before the deletion,
  // and the file is complete.
  EXPECT_FALSE(e.mksnap());
  EXPECT_EQ(read_bytes(snap(T0 + 1)), ONE_ENTRY_IMAGE);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "trace Snapshotting was initiated",
                "trace Acquired a lock on the snapshot service",
                "info Successfully created snapshot",
                "info Snapshot written to '" + snap(T0 + 1) + "'",
                "error Failed to delete snapshot '" + snap(T0) + "' with error 'Is a directory'",
                "trace Released lock on the snapshot service",
            }));
  // The lock is free again.
  auto* state = db(1).snapshot_state();
  // Taking the lock without waiting shows that the failed deletion released it; a lock left held
  // would block the next snapshot.
  ASSERT_TRUE(state->lock.try_lock());
  state->lock.unlock();
}

// The operation name both selects the call that fails and names the test.
struct WriteFault {
  const char* op;
  int err;
  const char* text;
};

class SnapshotEngineWriteFailure : public SnapshotEngineTest,
                                   public ::testing::WithParamInterface<WriteFault> {};

TEST_P(SnapshotEngineWriteFailure, KeepsTheOldSnapshotsAndLeavesNoPartialFile) {
  // This engine uses the real file system to leave a good T0 on disk; the failing one below then
  // finds it in the listing.
  auto e = engine(1, {T0, T0 + 1});
  ASSERT_TRUE(e.mksnap());
  FaultyFs faulty;
  faulty.fail(GetParam().op, GetParam().err);
  // Both engines use the fixture's one handle. The new engine lists T0, and its clock gives the
  // next second, so with limit 1 its first snapshot must evict T0.
  auto failing = SnapshotEngine::create(1, db(1), clock_of({T0 + 1}), faulty);
  ASSERT_TRUE(failing);
  EngineLog log;
  EXPECT_FALSE(failing->mksnap());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "trace Snapshotting was initiated",
                "trace Acquired a lock on the snapshot service",
                std::string("error Snapshotting failed with error: '") + GetParam().text + "'",
                "error Snapshot '" + snap(T0 + 1) + "' was not created",
                "trace Released lock on the snapshot service",
            }));
  // Nothing under the new name, the old one kept (no longer tracked), no temporary file.
  EXPECT_EQ(files_on_disk(), names_at({T0}));
  // The list is updated before the write, so it already holds T0 + 1 and has dropped T0, but the
  // files chosen for deletion are left alone when the write fails.
  EXPECT_EQ(failing->snaps(), paths_at({T0 + 1}));
}

// The steps up to the rename are covered; a failed directory fsync would leave a complete file
// under the new name, which this test rules out. The expected path ends in 120001 because the
// failing snapshot is taken at T0 + 1.
INSTANTIATE_TEST_SUITE_P(
    Faults, SnapshotEngineWriteFailure,
    ::testing::Values(
        WriteFault{"open", EACCES,
                   "Failed to open 'data/snapshots/.snapshot.partial': Permission denied"},
        WriteFault{"write", ENOSPC,
                   "Failed to write 'data/snapshots/.snapshot.partial': No space left on device"},
        WriteFault{"fsync", EIO,
                   "Failed to fsync 'data/snapshots/.snapshot.partial': Input/output error"},
        WriteFault{"rename", EXDEV,
                   "Failed to rename 'data/snapshots/.snapshot.partial' to "
                   "'data/snapshots/20240501-120001.snapshot': Invalid cross-device link"}),
    [](const auto& case_info) { return std::string(case_info.param.op); });

TEST_F(SnapshotEngineTest, TheFileIsWrittenUnderTheSnapshotLock) {
  FaultyFs faulty;
  auto handle = db(3);
  // Starting from false makes the test fail also when the hook is not run at all.
  bool held_during_write = false;
  faulty.before("write", [&] {
    held_during_write = !handle.snapshot_state()->lock.try_lock();
    // If the try succeeded the lock was free, and it must be given back so that the hook does not
    // leave it held.
    if (!held_during_write) handle.snapshot_state()->lock.unlock();
  });
  // The hook refers to the local handle and flag, which are declared before the engine and so
  // outlive it.
  auto e = SnapshotEngine::create(3, handle, clock_of({T0}), faulty);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->mksnap());
  EXPECT_TRUE(held_during_write);
}

}  // namespace
}  // namespace kord::diskstore
