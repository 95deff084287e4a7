// The periodic snapshot service: when it does not start, how it ends, and what a periodic
// snapshot does to the poisoned flag.

#include "services/snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "diskstore/snapshot.h"
#include "diskstore/testing_fs.h"
#include "testing/log_capture.h"

namespace kord::services::snapshot {
namespace {

namespace asio = dbnet::asio;
namespace stdfs = std::filesystem;
using diskstore::testing::FaultyFs;

// One second is the shortest period the service accepts, so a test that needs a snapshot waits
// about that long.
config::SnapshotConfig every_second(bool failsafe) {
  return {config::SnapshotConfig::Enabled{.every = 1, .atmost = 3, .failsafe = failsafe}};
}

// Runs the service on the test's own thread through `ctx`, with snapshots on the one-thread pool.
// A test starts it with run_service() and then drives `ctx`; nothing happens in between.
class SnapshotServiceTest : public diskstore::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    stdfs::create_directories(diskstore::SNAP_REMOTE_DIR);
  }

  void run_service(config::SnapshotConfig cfg, diskstore::FileSystem& fs = diskstore::posix_fs()) {
    asio::co_spawn(ctx, snapshot_service(db, cfg, shutdown.subscribe(), blocking, fs),
                   [this](std::exception_ptr e) {
                     // A failed ASSERT returns from this handler, so `ended` stays false unless
                     // the service finished without an exception.
                     ASSERT_FALSE(e) << "the service let an exception out";
                     ended = true;
                   });
  }
  // Counts regular files directly under the snapshot directory; subdirectories add nothing.
  static std::size_t local_snapshots() {
    std::size_t n = 0;
    for (const auto& entry : stdfs::directory_iterator(diskstore::SNAP_DIR)) {
      n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
  }

  // Must be declared before `shutdown`, whose initializer takes this context's executor.
  asio::io_context ctx{1};
  asio::thread_pool blocking{1};
  coredb::CoreDB db{std::make_shared<coredb::Coremap>(), 3};
  dbnet::SignalSender shutdown = dbnet::SignalSender::create(ctx.get_executor());
  // The messages of the service's own target.
  kord::testing::LogCapture log{"kord::services::snapshot"};
  bool ended = false;
};

TEST_F(SnapshotServiceTest, DisabledEndsAtOnceWithoutALogLine) {
  run_service(config::SnapshotConfig{});
  ctx.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SnapshotServiceTest, AForeignFileStopsTheServiceWithItsReason) {
  std::ofstream("data/snapshots/notes.txt") << "hello";
  run_service(every_second(true));
  // Returns without a shutdown signal: the service gives up before it builds its timer, so no
  // watcher is left pending.
  ctx.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "Failed to initialize snapshot service with error: 'Snapshot engine "
                             "errorThe snapshot file names have invalid characters. This should "
                             "not happen! Please report an error'"});
}

TEST_F(SnapshotServiceTest, ShutdownWhileWaitingEndsWithoutASnapshot) {
  run_service({config::SnapshotConfig::Enabled{.every = 3600, .atmost = 3, .failsafe = true}});
  // poll() runs what is ready and does not block, which brings the service to its one-hour wait.
  // Releasing the signal then cancels that wait, so run() returns promptly.
  ctx.poll();
  EXPECT_FALSE(ended);
  shutdown.release();
  ctx.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Snapshot service has exited"});
  EXPECT_EQ(local_snapshots(), 0u);
}

// One outcome of a snapshot: the settings and the flag going in, and the flag expected afterwards.
// The label becomes the end of the test's name.
struct FlagCase {
  const char* label;
  bool failsafe;
  bool write_fails;
  bool poisoned_before;
  bool poisoned_after;
};

class SnapshotServiceFlag : public SnapshotServiceTest,
                            public ::testing::WithParamInterface<FlagCase> {};

// Runs exactly one snapshot per case. In "success_clears" the flag starts set, the write works and
// unpoison() clears it; in "failure_without_failsafe_leaves_set" the write fails, neither branch
// touches the flag and it stays set.
TEST_P(SnapshotServiceFlag, APeriodicSnapshotSetsOrClearsThePoisonedFlag) {
  const FlagCase& c = GetParam();
  if (c.poisoned_before) db.poison();
  FaultyFs fs;
  // Makes the snapshot's writes fail as on a full disk.
  if (c.write_fails) fs.fail("write", ENOSPC);
  // Given during the first snapshot: seen at the next wait, after the snapshot has ended.
  fs.before("open", [this] { shutdown.release(); });
  run_service(every_second(c.failsafe), fs);
  ctx.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(db.is_poisoned(), c.poisoned_after);
  // A failed write must leave no partial file behind in the snapshot directory.
  EXPECT_EQ(local_snapshots(), c.write_fails ? 0u : 1u);
  // The service logs no line of its own for a failed snapshot, so the expected log is the same in
  // each case.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Snapshot service has exited"});
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SnapshotServiceFlag,
    ::testing::Values(FlagCase{"success_clears", true, false, true, false},
                      FlagCase{"failure_with_failsafe_poisons", true, true, false, true},
                      FlagCase{"failure_without_failsafe_leaves_clear", false, true, false, false},
                      FlagCase{"failure_without_failsafe_leaves_set", false, true, true, true}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

}  // namespace
}  // namespace kord::services::snapshot
