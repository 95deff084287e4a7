// The waits of a worker's connections for their held answers' settlers: which of them keep the
// worker polling, and waits on two settlers at once.

#include "dbnet/settle_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "diskstore/testing_fs.h"
#include "replication/sync_tracker.h"
#include "writelog/writelog.h"

namespace kord::dbnet {
namespace {

using namespace std::chrono_literals;

class WorkerLogWaitTest : public diskstore::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Every sync waits until the test lets it go, so the waits stay pending meanwhile.
    fs.before("fdatasync", [synced = synced.get_future().share()] { synced.wait_for(10s); });
    auto opened = writelog::WriteLog::open(writelog::SyncPolicy::Always, {}, fs);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    log = *opened;
  }
  void TearDown() override {
    release_syncs();
    log->stop();
    ScratchDirTest::TearDown();
  }
  void release_syncs() {
    if (!released) synced.set_value();
    released = true;
  }
  // Runs the worker's context until `done` or a time bound.
  void run_until(const bool& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      context.run_for(10ms);
      context.restart();
    }
  }

  diskstore::testing::FaultyFs fs;
  std::promise<void> synced;
  bool released = false;
  std::shared_ptr<writelog::WriteLog> log;
  asio::io_context context;
};

TEST_F(WorkerLogWaitTest, OnlyASingleHeldAnswerKeepsTheWorkerPollingUntilItsWakeHasRun) {
  EXPECT_FALSE(single_answers_wait_here());
  bool batch_woken = false;
  bool single_woken = false;
  // A pipelining connection's batch does not make the worker poll.
  wake_when_settled(
      *log, log->put(1, "a", "1"), {}, context.get_executor(), [&] { batch_woken = true; }, false);
  EXPECT_FALSE(single_answers_wait_here());
  wake_when_settled(
      *log, log->put(2, "b", "2"), {}, context.get_executor(), [&] { single_woken = true; }, true);
  EXPECT_TRUE(single_answers_wait_here());

  release_syncs();
  run_until(single_woken);
  run_until(batch_woken);
  EXPECT_TRUE(single_woken);
  EXPECT_TRUE(batch_woken);
  EXPECT_FALSE(single_answers_wait_here());
}

TEST_F(WorkerLogWaitTest, WaitsOnTheLogAndOnTheReplicasAreWokenEachByItsOwnSettler) {
  replication::SyncTracker replicas(1, 10s);
  replicas.start();
  const auto replica = replicas.join();
  const auto now = std::chrono::steady_clock::now();
  bool log_woken = false;
  bool low_woken = false;
  bool high_woken = false;
  wake_when_settled(
      *log, log->put(1, "a", "1"), {}, context.get_executor(), [&] { log_woken = true; }, false);
  wake_when_settled(
      replicas, 5, now, context.get_executor(), [&] { low_woken = true; }, false);
  wake_when_settled(
      replicas, 9, now, context.get_executor(), [&] { high_woken = true; }, true);
  EXPECT_TRUE(single_answers_wait_here());

  // A confirmation up to 6 wakes the wait for 5 only; the log's sync is still held back.
  replicas.confirm(replica, 6, std::chrono::steady_clock::now());
  run_until(low_woken);
  EXPECT_TRUE(low_woken);
  EXPECT_FALSE(high_woken);
  EXPECT_FALSE(log_woken);
  // The wait for 9 is asked of the tracker next.
  replicas.confirm(replica, 9, std::chrono::steady_clock::now());
  run_until(high_woken);
  EXPECT_TRUE(high_woken);
  EXPECT_FALSE(single_answers_wait_here());
  EXPECT_FALSE(log_woken);
  release_syncs();
  run_until(log_woken);
  EXPECT_TRUE(log_woken);
}

TEST_F(WorkerLogWaitTest, AReplicasWaitThatTimesOutWakesItsConnection) {
  replication::SyncTracker replicas(1, 30ms);
  replicas.start();
  replicas.confirm(replicas.join(), 1, std::chrono::steady_clock::now());
  const auto since = std::chrono::steady_clock::now();
  bool woken = false;
  wake_when_settled(
      replicas, 2, since, context.get_executor(), [&] { woken = true; }, false);
  run_until(woken);
  EXPECT_TRUE(woken);
  EXPECT_EQ(replicas.outcome(2, since), coredb::Outcome::Failed);
}

}  // namespace
}  // namespace kord::dbnet
