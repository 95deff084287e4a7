// Writes on a primary that waits for replicas: refused, changing nothing and numbering nothing,
// while too few replicas count; otherwise held for the replicas at their last write's number.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "coredb/coredb.h"
#include "protocol/parser.h"
#include "queryengine/queryengine.h"
#include "queryengine/test_session.h"
#include "replication/backlog.h"
#include "replication/sync_tracker.h"
#include "resp/output.h"

namespace kord::actions {
namespace {

using namespace std::chrono_literals;
using queryengine::testing::query_packet;
using resp::HoldCause;

constexpr std::string_view NO_SYNC = "*1\n!20\nerr-no-sync-replicas\n";

class SyncGateTest : public ::testing::Test {
 protected:
  SyncGateTest() {
    db.attach_backlog(backlog);
    db.attach_sync_tracker(tracker);
  }
  // Runs one query; returns its answer and leaves its hold (if any) first in `con`.
  std::string run(std::vector<std::string_view> words) {
    while (con.holding()) con.release_first_held(true);
    con.clear();
    const std::string packet = query_packet(std::span<const std::string_view>(words));
    auto parsed = protocol::parse(std::span<const char>(packet.data(), packet.size()));
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return {};
    queryengine::execute_query(db, std::move(parsed->query), con);
    return std::string(con.pending());
  }
  // The number the current answer waits for replicas to confirm (0: not held).
  std::uint64_t held_for_replicas() const {
    return con.holding() ? con.first_held_position(HoldCause::Replicas) : 0;
  }
  void replica_counts() { tracker->confirm(tracker->join(), 0, std::chrono::steady_clock::now()); }

  coredb::CoreDB db{std::make_shared<coredb::Coremap>()};
  std::shared_ptr<replication::Backlog> backlog =
      std::make_shared<replication::Backlog>(1 << 20, 1, nullptr, 7);
  std::shared_ptr<replication::SyncTracker> tracker =
      std::make_shared<replication::SyncTracker>(1, 1000ms);
  resp::ProtocolConnectionExt con;
};

TEST_F(SyncGateTest, EveryWriteIsRefusedBeforeItChangesOrNumbersAnything) {
  db.table().insert(coredb::Data("k"), coredb::Data("v"));
  const std::vector<std::vector<std::string_view>> writes = {
      {"SET", "a", "1"},  {"UPDATE", "k", "2"},         {"DEL", "k"},          {"FLUSHDB"},
      {"POP", "k"},       {"MSET", "a", "1", "b", "2"}, {"MUPDATE", "k", "2"}, {"USET", "k", "3"},
      {"SSET", "a", "1"}, {"SUPDATE", "k", "2"},        {"SDEL", "k"}};
  // A replica that joined but never confirmed (its full copy is not done) does not count.
  tracker->join();
  for (const auto& words : writes) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_EQ(run(words), NO_SYNC);
    EXPECT_FALSE(con.holding());
  }
  EXPECT_EQ(db.table().len(), 1u);
  EXPECT_EQ(db.table().get("k")->view(), "v");
  EXPECT_EQ(backlog->next_seq(), 1u) << "a refused write drew a number";
  // Reads are not refused.
  EXPECT_EQ(run({"GET", "k"}), "*1\n+1\nv\n");
}

TEST_F(SyncGateTest, AnAcceptedWriteIsHeldForItsHighestNumber) {
  replica_counts();
  struct Case {
    std::vector<std::string_view> words;
    std::uint64_t held;  // the number it waits for; 0: answered at once
  };
  const Case cases[] = {
      {{"SET", "a", "1"}, 1},     {{"MSET", "b", "1", "c", "2", "d", "3"}, 4},
      {{"SET", "a", "again"}, 0},  // refused by the action: nothing changed
      {{"DEL", "absent"}, 0},     {{"GET", "a"}, 0},
      {{"DEL", "a", "b"}, 6},     {{"FLUSHDB"}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    run(c.words);
    EXPECT_EQ(held_for_replicas(), c.held);
    if (con.holding()) {
      EXPECT_EQ(con.first_held_position(HoldCause::Log), 0u);
    }
  }
}

}  // namespace
}  // namespace kord::actions
