// Writes on a server whose role changes at run time: refused by role, before they change or
// number anything, with the text of the role; reads are served in every role.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coredb/coredb.h"
#include "coredb/lease_deadline.h"
#include "coredb/write_fence.h"
#include "protocol/parser.h"
#include "queryengine/queryengine.h"
#include "queryengine/test_session.h"
#include "replication/backlog.h"
#include "resp/output.h"

namespace kord::actions {
namespace {

using namespace std::chrono_literals;
using queryengine::testing::query_packet;

class RoleGateTest : public ::testing::Test {
 protected:
  RoleGateTest() {
    db.attach_backlog(backlog);
    db.allow_role_changes();
  }
  std::string run(std::vector<std::string_view> words) {
    con.clear();
    const std::string packet = query_packet(std::span<const std::string_view>(words));
    auto parsed = protocol::parse(std::span<const char>(packet.data(), packet.size()));
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return {};
    queryengine::execute_query(db, std::move(parsed->query), con);
    return std::string(con.pending());
  }

  coredb::CoreDB db{std::make_shared<coredb::Coremap>()};
  std::shared_ptr<replication::Backlog> backlog =
      std::make_shared<replication::Backlog>(1 << 20, 1, nullptr, 7);
  resp::ProtocolConnectionExt con;
};

TEST_F(RoleGateTest, EveryWriteIsRefusedWithTheTextOfTheRole) {
  db.table().insert(coredb::Data("k"), coredb::Data("v"));
  const std::vector<std::vector<std::string_view>> writes = {
      {"SET", "a", "1"},  {"UPDATE", "k", "2"},         {"DEL", "k"},          {"FLUSHDB"},
      {"POP", "k"},       {"MSET", "a", "1", "b", "2"}, {"MUPDATE", "k", "2"}, {"USET", "k", "3"},
      {"SSET", "a", "1"}, {"SUPDATE", "k", "2"},        {"SDEL", "k"}};
  struct Case {
    coredb::WriteRole role;
    std::string_view answer;
  };
  const Case cases[] = {{coredb::WriteRole::NotPrimary, "*1\n!15\nerr-not-primary\n"},
                        {coredb::WriteRole::Replica, "*1\n!20\nerr-readonly-replica\n"}};
  for (const Case& c : cases) {
    coredb::write_fence::close_writes(db, c.role);
    for (const auto& words : writes) {
      SCOPED_TRACE(::testing::PrintToString(words));
      EXPECT_EQ(run(words), c.answer);
    }
    EXPECT_EQ(run({"GET", "k"}), "*1\n+1\nv\n");
  }
  EXPECT_EQ(db.table().len(), 1u);
  EXPECT_EQ(backlog->next_seq(), 1u) << "a refused write drew a number";

  coredb::write_fence::open_writes(db);
  EXPECT_EQ(run({"SET", "a", "1"}), "*1\n!1\n0\n");
  EXPECT_EQ(backlog->next_seq(), 2u);
  // The write's mark ended with its action: closing does not wait for it.
  EXPECT_TRUE(coredb::write_fence::close_writes(db, coredb::WriteRole::NotPrimary,
                                                std::chrono::milliseconds(10)));
}

// Cluster mode: a primary past its lease deadline answers writes as a server that is no
// longer primary, although its role still says primary (its election has not stepped down
// yet, or the process was paused); reads go on.
TEST_F(RoleGateTest, APrimaryPastItsLeaseDeadlineRefusesWrites) {
  using Clock = coredb::LeaseDeadline::Clock;
  auto lease = std::make_shared<coredb::LeaseDeadline>();
  db.attach_lease(lease);
  db.table().insert(coredb::Data("k"), coredb::Data("v"));
  struct Case {
    std::string_view what;  // also the key it writes
    std::function<void()> set;
    std::string_view answer;
  };
  const Case cases[] = {
      {"never set", [] {}, "*1\n!15\nerr-not-primary\n"},
      {"in the future", [&] { lease->set(Clock::now() + 1h); }, "*1\n!1\n0\n"},
      {"passed", [&] { lease->set(Clock::now() - 1ms); }, "*1\n!15\nerr-not-primary\n"},
      {"closed", [&] { lease->close(); }, "*1\n!15\nerr-not-primary\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    c.set();
    const auto before = backlog->next_seq();
    const std::string name(c.what);
    const std::string answer = run({"SET", name, "1"});
    EXPECT_EQ(answer, c.answer);
    const bool accepted = c.answer == "*1\n!1\n0\n";
    EXPECT_EQ(db.table().get(name).has_value(), accepted);
    EXPECT_EQ(backlog->next_seq(), before + (accepted ? 1 : 0));
    EXPECT_EQ(run({"GET", "k"}), "*1\n+1\nv\n");
  }
  EXPECT_EQ(db.write_role(), coredb::WriteRole::Primary);
}

}  // namespace
}  // namespace kord::actions
