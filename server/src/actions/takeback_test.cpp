// Writes taken back when the write log's sync fails (`always`): every action's writes are
// undone whole, several writes to one key end as before the first, and a write appended after
// the log stopped is undone at once.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coredb/coredb.h"
#include "diskstore/testing_fs.h"
#include "protocol/parser.h"
#include "queryengine/queryengine.h"
#include "queryengine/test_session.h"
#include "resp/output.h"
#include "writelog/writelog.h"

namespace kord::actions {
namespace {

using namespace std::chrono_literals;
using Table = std::map<std::string, std::string>;
using queryengine::testing::query_packet;

class TakeBackTest : public diskstore::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    reopen();
  }
  void TearDown() override {
    if (log) log->stop();
    ScratchDirTest::TearDown();
  }
  // A fresh log in a segment of its own, so that a case does not wait for the last one's
  // recovery.
  void reopen() {
    if (log) log->stop();
    auto opened = writelog::WriteLog::open(writelog::SyncPolicy::Always, {1, ++segment}, fs);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    log = *opened;
    db.attach_writelog(log);
  }
  // Runs one query on `con` and returns the log position its answer waits for (0: none).
  std::uint64_t run(resp::ProtocolConnectionExt& on, std::vector<std::string_view> words) {
    const std::string packet = query_packet(std::span<const std::string_view>(words));
    auto parsed = protocol::parse(std::span<const char>(packet.data(), packet.size()));
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return 0;
    const std::size_t held = on.held_count();
    queryengine::execute_query(db, std::move(parsed->query), on);
    if (on.held_count() == held) return 0;
    std::uint64_t position = 0;
    while (on.holding()) {
      position = on.first_held_position(resp::HoldCause::Log);
      on.release_first_held(true);
    }
    return position;
  }
  std::uint64_t run(std::vector<std::string_view> words) { return run(con, std::move(words)); }
  // True once synced, false once failed; bounded, so a lost wake-up fails the test.
  bool settled(std::uint64_t position) {
    std::promise<bool> done;
    auto result = done.get_future();
    log->when_settled(position, [&done](bool ok) { done.set_value(ok); });
    if (result.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "position " << position << " never settled";
      return false;
    }
    return result.get();
  }
  void prepare(const Table& entries) {
    db.table().clear();
    for (const auto& [k, v] : entries) db.table().insert(coredb::Data(k), coredb::Data(v));
  }
  Table contents() const {
    Table out;
    db.table().for_each(
        [&](const coredb::Data& k, const coredb::Data& v) { out.emplace(k.view(), v.view()); });
    return out;
  }

  diskstore::testing::FaultyFs fs;
  std::shared_ptr<writelog::WriteLog> log;
  coredb::CoreDB db{std::make_shared<coredb::Coremap>()};
  resp::ProtocolConnectionExt con;
  std::uint64_t segment = 0;
};

const std::string LONG(40, 'x');

TEST_F(TakeBackTest, EveryWriterIsUndoneWholeWhenItsSyncFails) {
  struct Case {
    const char* name;
    std::vector<std::string_view> query;
  };
  const Table before = {{"a", "1"}, {"b", LONG}, {"c", "3"}};
  const std::vector<Case> cases = {
      {"SET", {"SET", "new", "v"}},
      {"UPDATE", {"UPDATE", "b", "v"}},
      {"DEL", {"DEL", "a", "b", "absent"}},
      {"POP", {"POP", "b", "c"}},
      {"MSET", {"MSET", "n1", "v", "a", "not stored", "n2", LONG}},
      {"MUPDATE", {"MUPDATE", "a", LONG, "absent", "v", "c", "30"}},
      {"USET", {"USET", "a", "10", "n1", "v", "b", "short"}},
      {"SSET", {"SSET", "n1", "v", "n2", "w"}},
      {"SUPDATE", {"SUPDATE", "a", "10", "b", "20"}},
      {"SDEL", {"SDEL", "a", "c"}},
      {"FLUSHDB", {"FLUSHDB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    prepare(before);
    fs.fail("fdatasync", EIO, 1);
    const std::uint64_t position = run(c.query);
    ASSERT_NE(position, 0u) << "nothing was logged";
    EXPECT_FALSE(settled(position));
    EXPECT_EQ(contents(), before);
  }
}

TEST_F(TakeBackTest, AWriteWhoseSyncSucceedsStays) {
  prepare({{"a", "1"}});
  EXPECT_TRUE(settled(run({"MSET", "n", "v", "a", "x"})));
  EXPECT_TRUE(settled(run({"UPDATE", "a", "2"})));
  EXPECT_EQ(contents(), (Table{{"a", "2"}, {"n", "v"}}));
}

TEST_F(TakeBackTest, WritesToOneKeyFromSeveralConnectionsEndAsBeforeTheFirst) {
  // The first sync is held until the later writes are in the next round, then both fail:
  // the first round's SET is passed over (the key holds a later write), and applies when the
  // second round's writes are taken back.
  prepare({{"other", "o"}});
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::promise<void> entered;
  bool first_sync = true;
  fs.before("fdatasync", [&, released] {
    if (!std::exchange(first_sync, false)) return;
    entered.set_value();
    released.wait_for(10s);
  });
  resp::ProtocolConnectionExt other;
  const auto first = run({"SET", "k", "a"});
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  const auto second = run(other, {"USET", "k", LONG});
  const auto third = run({"UPDATE", "k", "c"});
  const auto fourth = run(other, {"DEL", "other"});
  fs.fail("fdatasync", EIO, 1);
  go.set_value();
  EXPECT_FALSE(settled(first));
  for (auto position : {second, third, fourth}) EXPECT_FALSE(settled(position));
  EXPECT_EQ(contents(), (Table{{"other", "o"}}));
}

TEST_F(TakeBackTest, AWriteAppendedAfterTheLogStoppedIsUndoneAtOnce) {
  prepare({{"a", "1"}});
  log->stop();
  const auto position = run({"MSET", "n", "v", "a", "x"});
  EXPECT_EQ(position, writelog::WriteLog::DROPPED);
  EXPECT_EQ(log->settled(position), writelog::Settled::Failed);
  EXPECT_FALSE(settled(position));
  EXPECT_EQ(contents(), (Table{{"a", "1"}}));
}

}  // namespace
}  // namespace kord::actions
