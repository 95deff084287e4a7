// The planned switch against a real etcd, with fake nodes: the primary hands its term to the
// named replica only once that replica holds its last record, every refusal names its cause
// and leaves the primary serving with writes open, and a withdrawn request reopens writes.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "cluster/election.h"
#include "cluster/etcd_client.h"
#include "cluster/fake_node.h"
#include "cluster/health.h"
#include "cluster/records.h"
#include "cluster/switchover_command.h"
#include "cluster/switchover_record.h"
#include "cluster/test_etcd.h"
#include "cluster/test_member.h"

namespace kord::cluster {
namespace {

using namespace std::chrono_literals;
using testing::FakeNode;
using testing::TestEtcd;
using Clock = std::chrono::steady_clock;
using Stage = SwitchoverRecord::Stage;

constexpr auto TTL = testing::TEST_TTL;
using testing::local;
using testing::Member;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(SwitchoverRecordTest, RoundTripsEveryStage) {
  for (auto stage :
       {Stage::Asked, Stage::Fenced, Stage::Ready, Stage::Done, Stage::Taken, Stage::Failed}) {
    const SwitchoverRecord r{local(1001), stage, 2500, 7, 123, "why \"quoted\""};
    EXPECT_EQ(decode_switchover(encode(r)), r);
  }
  const SwitchoverRecord v6{*config::HostPort::parse("[::1]:9"), Stage::Asked, 1, 0, 0, ""};
  EXPECT_EQ(decode_switchover(encode(v6)), v6);
}

TEST(SwitchoverRecordTest, DecodesNothingButTheExactObject) {
  const std::string good =
      R"({"to":"127.0.0.1:1","stage":"asked","timeout_ms":5,"term":1,"position":2,"reason":""})";
  ASSERT_TRUE(decode_switchover(good));
  for (
      const char* bad : {
          "",
          "[]",
          R"({"to":"127.0.0.1:1","stage":"asked","timeout_ms":5,"term":1,"position":2})",
          R"({"to":"127.0.0.1:1","stage":"later","timeout_ms":5,"term":1,"position":2,"reason":""})",
          R"({"to":"localhost:1","stage":"asked","timeout_ms":5,"term":1,"position":2,"reason":""})",
          R"({"to":"127.0.0.1:1","stage":"asked","timeout_ms":-5,"term":1,"position":2,"reason":""})",
          R"({"to":"127.0.0.1:1","stage":"asked","timeout_ms":5,"term":"1","position":2,"reason":""})",
          R"({"to":"127.0.0.1:1","stage":"asked","timeout_ms":5,"term":1,"position":2,"reason":3})",
          R"({"to":"127.0.0.1:1","stage":"asked","timeout_ms":5,"term":1,"position":2,"reason":"","x":1})",
      }) {
    EXPECT_FALSE(decode_switchover(bad)) << bad;
  }
}

class SwitchoverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { etcd_ = new TestEtcd(); }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  void SetUp() override {
    if (!etcd_->installed()) GTEST_SKIP() << etcd_->why_not();
    ASSERT_TRUE(etcd_->available()) << etcd_->why_not();
    client_ = std::make_unique<EtcdClient>(std::vector<config::HostPort>{etcd_->client_address()},
                                           3000ms);
    ASSERT_TRUE(eventually([&] { return client_->range("/ready").has_value(); }, 10s));
    group_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterised names carry a '/', which no group name may hold.
    std::replace(group_.begin(), group_.end(), '/', '.');
  }
  void TearDown() override {
    for (auto& m : members_) m->election->stop();
  }

  Member& start(int i, Position position, std::uint64_t syncreplicas = 1) {
    members_.push_back(std::make_unique<Member>(
        std::vector<config::HostPort>{etcd_->client_address()}, group_, i, syncreplicas, position));
    members_.back()->election->start();
    return *members_.back();
  }
  // A primary `a` at `at` with replicas b (at `b_at`) and c following it.
  void start_group(Position at, Position b_at, std::uint64_t syncreplicas = 1) {
    a_ = &start(1, at, syncreplicas);
    ASSERT_TRUE(eventually([&] { return a_->primary(); }, 5s));
    b_ = &start(2, b_at, syncreplicas);
    c_ = &start(3, at, syncreplicas);
    for (Member* m : {b_, c_}) {
      ASSERT_TRUE(eventually([&] { return m->node.following() == a_->replication; }, 5s));
    }
  }

  std::expected<std::uint64_t, std::string> switch_to(const config::HostPort& to,
                                                      std::chrono::milliseconds timeout = 1000ms,
                                                      std::optional<config::HostPort> etcd = {}) {
    return run_switchover({{etcd.value_or(etcd_->client_address())}, group_, to, timeout});
  }
  std::optional<KeyValue> get(const std::string& key) {
    auto got = client_->range(key);
    if (!got || got->kvs.empty()) return std::nullopt;
    return got->kvs[0];
  }
  // The primary still serves its term with writes open, and nobody else took over.
  void expect_untouched() {
    EXPECT_TRUE(a_->primary());
    // The target's refusal may reach the command a poll of the primary's before it reopens.
    EXPECT_TRUE(eventually([&] { return !a_->node.paused(); }, 1s));
    EXPECT_EQ(a_->node.terms_won(), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(b_->node.terms_won().empty());
    auto leader = get(GroupKeys(group_).leader);
    ASSERT_TRUE(leader);
    EXPECT_EQ(decode_leader(leader->value), (LeaderRecord{a_->advertise, a_->replication, 1}));
    EXPECT_FALSE(get(switchover_key(group_))) << "the request outlived the command";
  }

  static TestEtcd* etcd_;
  std::unique_ptr<EtcdClient> client_;
  std::string group_;
  std::vector<std::unique_ptr<Member>> members_;
  Member* a_ = nullptr;
  Member* b_ = nullptr;
  Member* c_ = nullptr;
};

TestEtcd* SwitchoverTest::etcd_ = nullptr;

TEST_F(SwitchoverTest, TheTargetTakesTheNextTermAndTheOthersFollowIt) {
  start_group({50, 50}, {50, 50});
  // The others follow the target only once it is the primary: earlier, its replication
  // listener would not be open yet, and a follower retries only a second later.
  std::atomic<int> early_follows{0};
  for (Member* m : {a_, c_}) {
    m->node.on_follow([&, b = b_](const config::HostPort& primary, std::uint64_t) {
      if (primary == b->replication && b->node.terms_won().empty()) ++early_follows;
    });
  }
  const auto started = Clock::now();
  auto term = switch_to(b_->advertise);
  ASSERT_TRUE(term) << term.error();
  EXPECT_EQ(*term, 2u);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_TRUE(b_->primary());
  EXPECT_EQ(b_->node.terms_won(), std::vector<std::uint64_t>{2});
  EXPECT_EQ(a_->node.pauses(), 1);
  EXPECT_GE(a_->node.stops(), 1);  // writes refused before it follows
  EXPECT_FALSE(a_->primary());
  // The leader key names the target, bound to the target's own lease, in the new term.
  auto leader = get(GroupKeys(group_).leader);
  auto entry = get(GroupKeys(group_).node(b_->advertise));
  ASSERT_TRUE(leader && entry);
  EXPECT_EQ(decode_leader(leader->value), (LeaderRecord{b_->advertise, b_->replication, 2}));
  EXPECT_EQ(leader->lease, entry->lease);
  EXPECT_EQ(decode_term(get(GroupKeys(group_).term)->value), 2u);
  for (Member* m : {a_, c_}) {
    ASSERT_TRUE(eventually([&] { return m->node.following() == b_->replication; }, 5s));
    EXPECT_EQ(m->node.followed_term(), 2u);
  }
  EXPECT_FALSE(get(switchover_key(group_)));
  EXPECT_EQ(early_follows.load(), 0);
  // And back again: the old primary is an ordinary member now.
  a_->node.set_position({50, 0});
  auto back = switch_to(a_->advertise);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, 3u);
  EXPECT_TRUE(a_->primary());
  EXPECT_FALSE(b_->primary());
}

// Writes stay paused while the target catches up with the last record, and the handover waits
// for it.
TEST_F(SwitchoverTest, TheHandoverWaitsUntilTheTargetHoldsTheLastRecord) {
  start_group({50, 50}, {40, 0});
  std::thread catch_up([&] {
    ASSERT_TRUE(eventually([&] { return a_->node.paused(); }, 3s));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(a_->node.paused());
    EXPECT_FALSE(b_->primary());
    b_->node.set_position({50, 0});
  });
  auto term = switch_to(b_->advertise, 3000ms);
  catch_up.join();
  ASSERT_TRUE(term) << term.error();
  EXPECT_EQ(*term, 2u);
  EXPECT_TRUE(b_->primary());
}

// With sync replicas the primary also waits until its own confirmed position covers the last
// record, so that no answer held for replicas is failed by the step-down.
TEST_F(SwitchoverTest, WithSyncReplicasThePrimaryWaitsForItsOwnConfirmation) {
  start_group({50, 40}, {50, 0});
  auto term = switch_to(b_->advertise, 400ms);
  ASSERT_FALSE(term);
  EXPECT_NE(term.error().find("did not confirm record 50 within 400 ms"), std::string::npos)
      << term.error();
  expect_untouched();
}

struct Refusal {
  const char* name;
  // What the test changes before the switch, and whom it names.
  std::function<config::HostPort(Member& primary, Member& target)> arrange;
  std::string expected;  // a part of the error text
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class SwitchoverRefusalTest : public SwitchoverTest,
                              public ::testing::WithParamInterface<Refusal> {};

TEST_P(SwitchoverRefusalTest, NamesTheCauseAndLeavesThePrimaryServing) {
  start_group({50, 50}, {50, 0});
  auto to = GetParam().arrange(*a_, *b_);
  const auto started = Clock::now();
  auto term = switch_to(to, 500ms);
  ASSERT_FALSE(term) << "switched to term " << *term;
  EXPECT_NE(term.error().find(GetParam().expected), std::string::npos) << term.error();
  EXPECT_LT(Clock::now() - started, 4s);
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchoverRefusalTest,
    ::testing::Values(Refusal{"UnknownTarget", [](Member&, Member&) { return local(1009); },
                              "127.0.0.1:1009 is not a live member of group"},
                      Refusal{"TargetIsThePrimary",
                              [](Member& primary, Member&) { return primary.advertise; },
                              "127.0.0.1:1001 is already the primary of group"},
                      Refusal{"TargetStillCopying",
                              [](Member&, Member& target) {
                                target.node.set_replica_ready(false);
                                return target.advertise;
                              },
                              "127.0.0.1:1002 is not ready: it is not streaming from the primary"},
                      Refusal{"TargetLagsBeyondTheTimeout",
                              [](Member&, Member& target) {
                                target.node.set_position({49, 0});
                                return target.advertise;
                              },
                              // The target's own account (it holds 49) or, when it saw the fence
                              // late, the primary's timeout: both name the record it lacks.
                              "record 50 within"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// One request per group at a time: a second command is refused and the first one's request is
// left alone.
TEST_F(SwitchoverTest, ASecondRequestIsRefusedWhileOneStands) {
  start_group({50, 50}, {50, 0});
  auto lease = client_->grant(30);
  ASSERT_TRUE(lease);
  const SwitchoverRecord other{c_->advertise, Stage::Failed, 1, 0, 0, "another command's"};
  ASSERT_TRUE(client_->put(switchover_key(group_), encode(other), *lease));
  auto term = switch_to(b_->advertise);
  ASSERT_FALSE(term);
  EXPECT_EQ(term.error(), "A switchover of group " + group_ + " is already under way");
  auto left = get(switchover_key(group_));
  ASSERT_TRUE(left);
  EXPECT_EQ(decode_switchover(left->value), other);
  ASSERT_TRUE(client_->revoke(*lease));
  expect_untouched();
}

TEST_F(SwitchoverTest, AGroupWithoutPrimaryOrEtcdIsRefusedAtOnce) {
  const auto b = local(1002);
  auto none = switch_to(b);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Group " + group_ + " has no primary: there is nothing to switch over");
  auto unreachable = switch_to(b, 500ms, local(testing::free_port()));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("etcd: ")) << unreachable.error();
}

// A command that dies while writes are paused: its request goes with its lease, and the
// primary reopens writes without waiting out the timeout.
TEST_F(SwitchoverTest, AWithdrawnRequestReopensWrites) {
  start_group({50, 50}, {10, 0});
  auto lease = client_->grant(30);
  ASSERT_TRUE(lease);
  const SwitchoverRecord asked{b_->advertise, Stage::Asked, 20000, 0, 0, ""};
  ASSERT_TRUE(client_->put(switchover_key(group_), encode(asked), *lease));
  ASSERT_TRUE(eventually([&] { return a_->node.paused(); }, 2s));
  auto fenced = get(switchover_key(group_));
  ASSERT_TRUE(fenced);
  auto rec = decode_switchover(fenced->value);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->stage, Stage::Fenced);
  EXPECT_EQ(rec->term, 1u);
  EXPECT_EQ(rec->position, 50u);
  ASSERT_TRUE(client_->revoke(*lease));
  EXPECT_TRUE(eventually([&] { return !a_->node.paused(); }, 1s));
  expect_untouched();
}

}  // namespace
}  // namespace kord::cluster
