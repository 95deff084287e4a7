// Writes at the memory limit: those that may grow the table are refused whole, before they
// change or number anything; deletions, shrinking updates and reads go on.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "memory/gauge.h"
#include "queryengine/test_session.h"
#include "replication/backlog.h"

namespace kord::actions {
namespace {

using queryengine::testing::Session;
using Table = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view REFUSED = "*1\n!16\nerr-memory-limit\n";

// Puts the process's account at the write mark (or just under it) for the test's length.
class AtTheLimit {
 public:
  AtTheLimit() { memory::set_limit(1ull << 40); }
  ~AtTheLimit() {
    memory::set_limit(0);
    memory::set_baseline(0);
  }
  void at_mark(bool at) {
    memory::set_baseline(0);
    const std::uint64_t others = memory::used();
    memory::set_baseline(memory::write_mark() - others - (at ? 0 : 1));
  }
};

class MemoryGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session.db().attach_backlog(backlog);
    for (const auto& [k, v] : BEFORE) session.put(k, v);
    limit.at_mark(true);
  }

  const Table BEFORE = {{"a", "1234"}, {"b", "12"}, {"c", "x"}};
  AtTheLimit limit;
  Session session;
  std::shared_ptr<replication::Backlog> backlog =
      std::make_shared<replication::Backlog>(1 << 20, 1, nullptr, 7);
};

TEST_F(MemoryGateTest, GrowingWritesAreRefusedWholeAndNumberNothing) {
  const std::vector<std::vector<std::string_view>> refused = {
      {"SET", "new", "1"},
      {"MSET", "n1", "1", "n2", "2"},
      {"USET", "a", "1"},  // may add keys, so refused even where it would not grow
      {"SSET", "n1", "1", "n2", "2"},
      {"UPDATE", "c", "longer"},
      {"MUPDATE", "a", "1", "c", "longer"},  // the shrinking first pair is not applied
      {"SUPDATE", "b", "1", "c", "xx"},
  };
  for (const auto& words : refused) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_EQ(session.run(words), REFUSED);
    EXPECT_EQ(session.contents(), BEFORE);
  }
  EXPECT_EQ(backlog->next_seq(), 1u) << "a refused write drew a number";
}

TEST_F(MemoryGateTest, OperatorsCanStillMakeRoom) {
  struct Case {
    std::vector<std::string_view> words;
    std::string_view answer;
  };
  const Case cases[] = {
      {{"GET", "a"}, "*1\n+4\n1234\n"},
      {{"UPDATE", "a", "12"}, "*1\n!1\n0\n"},          // shrinks
      {{"MUPDATE", "a", "xy", "b", "z"}, "*1\n:1\n2\n"},  // same size and shrinking
      {{"SUPDATE", "a", "q", "missing", "long value"}, "*1\n!1\n1\n"},  // absent grows nothing
      {{"UPDATE", "missing", "long value"}, "*1\n!1\n1\n"},
      {{"POP", "b"}, "*1\n&1\n+1\nz\n"},
      {{"DEL", "a"}, "*1\n:1\n1\n"},
      {{"SDEL", "c"}, "*1\n!1\n0\n"},
      {{"FLUSHDB"}, "*1\n!1\n0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(session.run(c.words), c.answer);
  }
  EXPECT_TRUE(session.contents().empty());
}

TEST_F(MemoryGateTest, JustBelowTheMarkWritesGoOn) {
  limit.at_mark(false);
  EXPECT_EQ(session.run({"SET", "new", "1"}), "*1\n!1\n0\n");
  EXPECT_EQ(session.run({"UPDATE", "c", "longer"}), "*1\n!1\n0\n");
  EXPECT_EQ(session.run({"MSET", "n1", "1", "n2", "2"}), "*1\n:1\n2\n");
}

}  // namespace
}  // namespace kord::actions
