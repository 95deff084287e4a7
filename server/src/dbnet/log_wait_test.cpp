// The waits of a worker's connections for the write log: which of them keep the worker polling.

#include "dbnet/log_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "diskstore/testing_fs.h"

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
  wake_when_settled(*log, log->put(1, "a", "1"), context.get_executor(),
                    [&] { batch_woken = true; }, false);
  EXPECT_FALSE(single_answers_wait_here());
  wake_when_settled(*log, log->put(2, "b", "2"), context.get_executor(),
                    [&] { single_woken = true; }, true);
  EXPECT_TRUE(single_answers_wait_here());

  release_syncs();
  run_until(single_woken);
  run_until(batch_woken);
  EXPECT_TRUE(single_woken);
  EXPECT_TRUE(batch_woken);
  EXPECT_FALSE(single_answers_wait_here());
}

}  // namespace
}  // namespace kord::dbnet
