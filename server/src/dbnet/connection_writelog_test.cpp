// A connection with the write log on (always): answers leave only after their records are
// synced, and a failed sync turns them into the server error instead of a success.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "dbnet/testing_handler.h"
#include "diskstore/testing_fs.h"
#include "queryengine/query_counts.h"
#include "resp/responses.h"
#include "testing/numbered.h"
#include "testing/packets.h"
#include "testing/socket_io.h"
#include "writelog/writelog.h"

namespace kord::dbnet::connection {
namespace {

using namespace std::chrono_literals;
using testing::cat;
using testing::get_packet;
using testing::set_packet;
using testing::value_answer;

constexpr std::string_view OKAY = "*1\n!1\n0\n";
constexpr std::string_view SERVER_ERR = "*1\n!1\n5\n";

// The log and its file system: a base of the fixture before the handler's, so that they
// outlive the handler's table, which holds the log too.
struct LogOnFaultyFs {
  diskstore::testing::FaultyFs fs;
  std::shared_ptr<writelog::WriteLog> log;
};

// One handler on a socketpair over a table whose writes go through a write log on a file
// system that the test can make fail; the working directory is a scratch one.
class LoggedConnectionTest : public diskstore::testing::ScratchDirTest,
                             protected LogOnFaultyFs,
                             protected HandlerOnSocketpair {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    auto opened = writelog::WriteLog::open(writelog::SyncPolicy::Always, {}, fs);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    log = *opened;
    db.attach_writelog(log);
    start();
  }
  void TearDown() override {
    stop();
    if (log) log->stop();
    ScratchDirTest::TearDown();
  }

  // Sends `packets` in one write and returns the `size` bytes answered.
  std::string exchange(const std::string& packets, std::size_t size) {
    EXPECT_TRUE(testing::send_all(peer, packets));
    return testing::receive_exactly(peer, size);
  }
};

TEST_F(LoggedConnectionTest, PipelinedWritesAreAnsweredOnlyOnceSynced) {
  // The sync is held back until the test has seen that no answer left before it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fs.before("fdatasync", [released] { released.wait_for(10s); });
  ASSERT_TRUE(
      testing::send_all(peer, cat(set_packet("a", "1"), get_packet("a"), set_packet("b", "2"))));
  pollfd ready{peer, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 200), 0) << "an answer left before its record was synced";
  release.set_value();
  EXPECT_EQ(testing::receive_exactly(peer, OKAY.size() * 2 + value_answer("1").size()),
            cat(OKAY, value_answer("1"), OKAY));
}

// Holds back every sync of the log until release(); first_entered() waits until the first
// one has begun. The hook keeps its own share of the state: the log's last calls may come
// after the test body, at tear-down.
class HeldSyncs {
 public:
  explicit HeldSyncs(diskstore::testing::FaultyFs& fs) {
    fs.before("fdatasync", [state = state_, released = released_] {
      if (!state->first.exchange(true)) state->entered.set_value();
      released.wait_for(10s);
    });
  }
  ~HeldSyncs() { release(); }
  bool first_entered() { return entered_.wait_for(10s) == std::future_status::ready; }
  void release() {
    if (!released_once_) release_.set_value();
    released_once_ = true;
  }

 private:
  struct State {
    std::atomic<bool> first{false};
    std::promise<void> entered;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<void> entered_ = state_->entered.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_once_ = false;
};

// Counts the syncs of the log's records so far.
std::size_t syncs(const diskstore::testing::FaultyFs& fs) {
  const auto& calls = fs.calls();
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "fdatasync"));
}

// Waits until `key` is in the table, or gives up after a few seconds.
bool appears(coredb::CoreDB& db, const std::string& key) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!db.table().contains(key)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(LoggedConnectionTest, PacketsAfterAHeldAnswerAreAnsweredBehindItWhileItWaits) {
  HeldSyncs syncs_wait(fs);
  db.table().insert(coredb::Data("old"), coredb::Data("v"));
  ASSERT_TRUE(testing::send_all(peer, set_packet("a", "1")));
  ASSERT_TRUE(syncs_wait.first_entered());
  // While the first write's sync is held back, the connection reads and runs what follows:
  // a write and a read of a key the log has nothing to do with.
  ASSERT_TRUE(testing::send_all(peer, cat(set_packet("b", "2"), get_packet("old"))));
  EXPECT_TRUE(appears(db, "b")) << "the connection read nothing while an answer was held";
  // Yet no answer leaves before the held one, not even the read's.
  pollfd ready{peer, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 200), 0) << "an answer left before the held one before it";
  syncs_wait.release();
  EXPECT_EQ(testing::receive_exactly(peer, OKAY.size() * 2 + value_answer("v").size()),
            cat(OKAY, OKAY, value_answer("v")));
}

TEST_F(LoggedConnectionTest, APipelinedBatchWaitsForOneSync) {
  HeldSyncs syncs_wait(fs);
  // The first write's sync is held back until the whole batch is in the table, so the batch
  // is in the log's next round whatever the timing.
  ASSERT_TRUE(testing::send_all(peer, set_packet("first", "0")));
  ASSERT_TRUE(syncs_wait.first_entered());
  constexpr int BATCH = 16;
  std::string batch;
  for (int i = 0; i < BATCH; ++i) batch += set_packet(testing::numbered("k", i), "v");
  ASSERT_TRUE(testing::send_all(peer, batch));
  EXPECT_TRUE(appears(db, testing::numbered("k", BATCH - 1)));
  const std::size_t before = syncs(fs);
  syncs_wait.release();
  std::string expected;
  for (int i = 0; i <= BATCH; ++i) expected += OKAY;
  EXPECT_EQ(testing::receive_exactly(peer, expected.size()), expected);
  // The first write's sync (already counted), then one for the whole batch.
  EXPECT_EQ(syncs(fs) - before, 1u);
}

// How many answers carried each of the two codes since `before`: {okay, server error}.
std::pair<std::uint64_t, std::uint64_t> answered_since(const queryengine::QueryCounts& before) {
  const auto now = queryengine::query_counts();
  const auto moved = [&](std::string_view code) {
    const std::size_t slot = queryengine::answer_slot(code);
    return now.answers[slot] - before.answers[slot];
  };
  return {moved(resp::responses::groups::OKAY), moved(resp::responses::groups::SERVER_ERR)};
}

TEST_F(LoggedConnectionTest, AFailedSyncAnswersTheHeldWritesWithTheServerError) {
  EXPECT_EQ(exchange(set_packet("kept", "1"), OKAY.size()), OKAY);
  const auto counted = queryengine::query_counts();
  fs.fail("fdatasync", EIO, 1);
  // The read between them keeps its answer; only the writes held for the log fail.
  const auto answers = exchange(cat(set_packet("a", "1"), get_packet("kept"), set_packet("b", "2")),
                                SERVER_ERR.size() * 2 + value_answer("1").size());
  EXPECT_EQ(answers, cat(SERVER_ERR, value_answer("1"), SERVER_ERR));
  // Until the log has synced again, writes are refused outright.
  EXPECT_TRUE(log->refusing_writes());
  EXPECT_EQ(exchange(set_packet("c", "3"), SERVER_ERR.size()), SERVER_ERR);
  EXPECT_FALSE(db.table().contains("c"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log->refusing_writes() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(exchange(set_packet("d", "4"), OKAY.size()), OKAY);
  // The answers are counted as they were sent: the read and "d" as successes, the two failed
  // writes and the refused one as server errors.
  EXPECT_EQ(answered_since(counted), std::make_pair(std::uint64_t{2}, std::uint64_t{3}));
}

}  // namespace
}  // namespace kord::dbnet::connection
