// The election against a real etcd, with fake nodes: one primary per group and term, terms that
// only grow, replicas that follow each change, step-down when the lease can no longer be
// trusted, nothing promoted without etcd, and only eligible, most advanced candidates winning.

#include "cluster/election.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "cluster/etcd_client.h"
#include "cluster/fake_node.h"
#include "cluster/health.h"
#include "cluster/records.h"
#include "cluster/stats.h"
#include "cluster/test_cut.h"
#include "cluster/test_etcd.h"
#include "cluster/test_member.h"
#include "testing/log_capture.h"

namespace kord::cluster {
namespace {

using namespace std::chrono_literals;
using testing::FakeNode;
using testing::TestCut;
using testing::TestEtcd;
using Clock = std::chrono::steady_clock;

constexpr auto TTL = testing::TEST_TTL;
using testing::local;
using testing::Member;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class ElectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { etcd_ = new TestEtcd(); }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  void SetUp() override {
    if (!etcd_->installed()) GTEST_SKIP() << etcd_->why_not();
    ASSERT_TRUE(etcd_->available()) << etcd_->why_not();
    ASSERT_TRUE(eventually([&] { return client().range("/ready").has_value(); }, 10s));
    group_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    for (auto& m : members_) m->election->stop();
  }

  EtcdClient& client() {
    if (!client_) client_ = std::make_unique<EtcdClient>(
        std::vector<config::HostPort>{etcd_->client_address()}, 3000ms);
    return *client_;
  }

  Member& add(int i, std::uint64_t syncreplicas = 0, Position position = {},
              std::optional<config::HostPort> via = std::nullopt) {
    members_.push_back(std::make_unique<Member>(
        std::vector<config::HostPort>{via.value_or(etcd_->client_address())}, group_, i,
        syncreplicas, position));
    return *members_.back();
  }
  Member& start(Member& m) {
    m.election->start();
    return m;
  }

  int primaries() const {
    int n = 0;
    for (const auto& m : members_) n += m->primary() ? 1 : 0;
    return n;
  }

  std::optional<LeaderRecord> leader() {
    auto got = client().range(GroupKeys(group_).leader);
    if (!got || got->kvs.empty()) return std::nullopt;
    return decode_leader(got->kvs[0].value);
  }
  std::optional<std::uint64_t> term_counter() {
    auto got = client().range(GroupKeys(group_).term);
    if (!got || got->kvs.empty()) return std::nullopt;
    return decode_term(got->kvs[0].value);
  }

  static TestEtcd* etcd_;
  std::unique_ptr<EtcdClient> client_;
  std::string group_;
  std::vector<std::unique_ptr<Member>> members_;
};

TestEtcd* ElectionTest::etcd_ = nullptr;

// A failover must be done within ttl + 2 s of the primary going silent.
constexpr auto FAILOVER = std::chrono::duration_cast<std::chrono::milliseconds>(TTL + 2s);

TEST_F(ElectionTest, ALoneMemberWinsTermOneAndPublishesItsAddresses) {
  auto& a = start(add(1, 0, {7, 0}));
  ASSERT_TRUE(eventually([&] { return a.primary(); }, 5s));
  EXPECT_EQ(a.node.terms_won(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(a.election->term(), 1u);
  EXPECT_EQ(leader(), (LeaderRecord{a.advertise, a.replication, 1}));
  EXPECT_EQ(term_counter(), 1u);
  auto entry = client().range(GroupKeys(group_).node(a.advertise));
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->kvs.size(), 1u);
  EXPECT_EQ(decode_node(entry->kvs[0].value), (NodeRecord{a.advertise, a.replication, 7}));
  EXPECT_NE(entry->kvs[0].lease, 0);  // goes with the member
}

// The write path's deadline: the end of the lease's trust while primary (never beyond a ttl
// ahead), moved on by renewals, and closed when it steps down before the node is told to stop
// accepting writes.
TEST_F(ElectionTest, TheWritePathLearnsUntilWhenTheLeaseIsTrusted) {
  auto& a = add(1);
  std::mutex mu;
  std::vector<Clock::time_point> published;  // guarded by mu
  int stops_at_last_close = -1;              // guarded by mu
  a.election->publish_trust_to([&](Clock::time_point until) {
    std::lock_guard lock(mu);
    published.push_back(until);
    if (until == Clock::time_point{}) stops_at_last_close = a.node.stops();
  });
  auto latest = [&] {
    std::lock_guard lock(mu);
    return published.empty() ? Clock::time_point{} : published.back();
  };
  start(a);
  ASSERT_TRUE(eventually([&] { return a.primary(); }, 5s));
  const auto won = latest();
  EXPECT_GT(won, Clock::now());
  EXPECT_LE(won, Clock::now() + TTL);
  ASSERT_TRUE(eventually([&] { return latest() > won; }, TTL)) << "not moved on by a renewal";

  a.election->stop();
  EXPECT_EQ(latest(), Clock::time_point{});
  std::lock_guard lock(mu);
  EXPECT_EQ(stops_at_last_close, 0) << "closed only after the node stopped accepting writes";
  EXPECT_GE(a.node.stops(), 1);
}

// A winner whose server cannot take the role (a replica still taking its full copy) hands the
// term back instead of holding the group without taking writes; another member wins.
TEST_F(ElectionTest, AWinnerThatCannotTakeTheRoleHandsTheTermBack) {
  auto& a = add(1);
  a.node.set_refuses_primary(true);
  start(a);
  ASSERT_TRUE(eventually([&] { return !a.node.terms_tried().empty(); }, 5s));
  auto& b = start(add(2));
  ASSERT_TRUE(eventually([&] { return b.primary(); }, FAILOVER));
  EXPECT_FALSE(a.primary());
  EXPECT_FALSE(a.election->lease_trusted());
  EXPECT_TRUE(eventually([&] { return a.node.following() == b.replication; }, 5s));
  EXPECT_EQ(leader(), (LeaderRecord{b.advertise, b.replication, b.election->term()}));
  EXPECT_GT(b.election->term(), a.node.terms_tried().front());
}

TEST_F(ElectionTest, TheOthersFollowThePrimaryAndOnlyItAnswersPrimary) {
  auto& a = start(add(1));
  ASSERT_TRUE(eventually([&] { return a.primary(); }, 5s));
  auto& b = start(add(2));
  auto& c = start(add(3));
  for (Member* m : {&b, &c}) {
    ASSERT_TRUE(eventually([&] { return m->node.following() == a.replication; }, 5s));
    EXPECT_EQ(m->node.followed_term(), 1u);
    EXPECT_TRUE(replica_check(m->node, *m->election));
    EXPECT_FALSE(m->primary());
    EXPECT_TRUE(m->node.terms_won().empty());
  }
  EXPECT_FALSE(replica_check(a.node, *a.election));
  // Over a few renewals nothing changes: one follow() each, still one primary.
  std::this_thread::sleep_for(TTL);
  EXPECT_EQ(primaries(), 1);
  EXPECT_EQ(b.node.follows(), 1);
  EXPECT_EQ(c.node.follows(), 1);
}

TEST_F(ElectionTest, AStoppedPrimaryHandsOverInANewTerm) {
  auto& a = start(add(1));
  ASSERT_TRUE(eventually([&] { return a.primary(); }, 5s));
  auto& b = start(add(2));
  ASSERT_TRUE(eventually([&] { return b.node.following().has_value(); }, 5s));
  const auto stopped = Clock::now();
  a.election->stop();
  EXPECT_GE(a.node.stops(), 1);  // writes refused before the lease is given back
  EXPECT_FALSE(a.election->lease_trusted());
  ASSERT_TRUE(eventually([&] { return b.primary(); }, FAILOVER));
  // Given back, not expired: far quicker than a ttl.
  EXPECT_LT(Clock::now() - stopped, TTL);
  EXPECT_EQ(b.node.terms_won(), std::vector<std::uint64_t>{2});
  EXPECT_EQ(term_counter(), 2u);
  EXPECT_EQ(leader(), (LeaderRecord{b.advertise, b.replication, 2}));
}

TEST_F(ElectionTest, APrimaryCutOffFromEtcdStepsDownAndRejoinsAsAReplica) {
  TestCut cut(etcd_->client_address().port);
  auto& a = start(add(1, 0, {}, local(cut.port())));
  ASSERT_TRUE(eventually([&] { return a.primary(); }, 5s));
  auto& b = start(add(2));
  ASSERT_TRUE(eventually([&] { return b.node.following() == a.replication; }, 5s));

  const auto cut_at = Clock::now();
  cut.cut();
  // It stops trusting its lease before the lease can expire in etcd, and never after.
  ASSERT_TRUE(eventually([&] { return !a.election->lease_trusted(); }, TTL));
  EXPECT_LT(Clock::now() - cut_at, TTL);
  EXPECT_FALSE(leader() && leader()->advertise == b.advertise);  // not yet promoted
  ASSERT_TRUE(eventually([&] { return a.node.stops() >= 1; }, 2s));
  EXPECT_FALSE(a.node.is_primary());
  ASSERT_TRUE(eventually([&] { return b.primary(); }, FAILOVER));
  EXPECT_EQ(b.node.terms_won(), std::vector<std::uint64_t>{2});
  EXPECT_FALSE(a.primary());

  cut.heal();
  ASSERT_TRUE(eventually([&] { return a.node.following() == b.replication; }, 5s));
  EXPECT_EQ(a.node.followed_term(), 2u);
  EXPECT_EQ(primaries(), 1);
  EXPECT_EQ(a.node.terms_won(), std::vector<std::uint64_t>{1});
}

TEST_F(ElectionTest, WithoutEtcdNothingIsPromotedAndThePrimaryStepsDown) {
  auto& a = start(add(1));
  ASSERT_TRUE(eventually([&] { return a.primary(); }, 5s));
  auto& b = start(add(2));
  ASSERT_TRUE(eventually([&] { return b.node.following().has_value(); }, 5s));
  const auto errors_before = stats().etcd_errors.load();

  etcd_->pause();
  const auto paused_at = Clock::now();
  const bool stepped_down = eventually([&] { return !a.election->lease_trusted(); }, TTL);
  const auto took = Clock::now() - paused_at;
  std::this_thread::sleep_for(TTL);  // well past the lease time, etcd still silent
  const int primaries_while_down = primaries();
  const auto b_terms = b.node.terms_won();
  etcd_->resume();

  EXPECT_TRUE(stepped_down);
  EXPECT_LT(took, TTL);
  EXPECT_EQ(primaries_while_down, 0);
  EXPECT_TRUE(b_terms.empty());
  EXPECT_GE(a.node.stops(), 1);
  EXPECT_GT(stats().etcd_errors.load(), errors_before);
  // Service comes back with etcd: one primary in a new term, the other following it.
  ASSERT_TRUE(eventually([&] { return primaries() == 1; }, 10s));
  Member& p = a.primary() ? a : b;
  Member& r = a.primary() ? b : a;
  EXPECT_GE(p.election->term(), 2u);
  // The new term may be the old primary's again: the replica must see that term too.
  EXPECT_TRUE(eventually(
      [&] {
        return r.node.following() == p.replication &&
               r.node.followed_term() == p.election->term();
      },
      5s));
}

TEST_F(ElectionTest, OnlyACandidateHoldingTheConfirmedPositionMayWin) {
  auto& a = start(add(1, 1, {100, 100}));
  ASSERT_TRUE(eventually([&] { return a.primary(); }, 5s));
  // The primary publishes what its sync replicas confirmed.
  ASSERT_TRUE(eventually(
      [&] {
        auto got = client().range(GroupKeys(group_).confirmed);
        return got && !got->kvs.empty() &&
               decode_confirmed(got->kvs[0].value) == ConfirmedRecord{1, 100};
      },
      5s));
  // The lagging one has the smaller address, so it would win a tie.
  auto& behind = start(add(2, 1, {50, 0}));
  auto& holder = start(add(3, 1, {100, 0}));
  ASSERT_TRUE(eventually([&] { return behind.node.following() && holder.node.following(); }, 5s));
  a.election->stop();
  ASSERT_TRUE(eventually([&] { return holder.primary(); }, FAILOVER));
  ASSERT_TRUE(eventually([&] { return behind.node.following() == holder.replication; }, 5s));
  EXPECT_TRUE(behind.node.terms_won().empty());
  EXPECT_EQ(holder.node.terms_won(), std::vector<std::uint64_t>{2});
}

TEST_F(ElectionTest, ALoneLaggingCandidateWaitsUntilItHoldsTheConfirmedPosition) {
  ASSERT_TRUE(client().put(GroupKeys(group_).confirmed, encode(ConfirmedRecord{4, 100})));
  auto& b = start(add(2, 1, {99, 0}));
  std::this_thread::sleep_for(2 * TTL);
  EXPECT_FALSE(b.primary());
  EXPECT_FALSE(leader().has_value());
  b.node.set_position({100, 0});
  ASSERT_TRUE(eventually([&] { return b.primary(); }, 5s));
  EXPECT_EQ(b.node.terms_won(), std::vector<std::uint64_t>{1});
}

TEST_F(ElectionTest, TheMostAdvancedCandidateWins) {
  auto& a = start(add(1, 0, {30, 0}));
  ASSERT_TRUE(eventually([&] { return a.primary(); }, 5s));
  auto& slow = start(add(2, 0, {10, 0}));  // the smaller address: a tie would go to it
  auto& fast = start(add(3, 0, {20, 0}));
  ASSERT_TRUE(eventually([&] { return slow.node.following() && fast.node.following(); }, 5s));
  a.election->stop();
  ASSERT_TRUE(eventually([&] { return primaries() == 1 && !a.primary(); }, FAILOVER));
  EXPECT_TRUE(fast.primary());
  EXPECT_TRUE(slow.node.terms_won().empty());
}

TEST_F(ElectionTest, AnUnreachableEtcdAtStartIsRetriedWithALogLineEachTime) {
  kord::testing::LogCapture log("kord::cluster");
  TestCut cut(etcd_->client_address().port);
  cut.cut();
  auto& a = start(add(1, 0, {}, local(cut.port())));
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t tries = 0;
        for (const auto& line : log.lines()) {
          tries += line.starts_with("etcd: granting a lease failed (etcd unreachable at "
                                    "/v3/lease/grant: ") &&
                   line.ends_with("); retrying");
        }
        return tries >= 2;
      },
      5s));
  EXPECT_FALSE(a.primary());
  EXPECT_TRUE(a.node.terms_won().empty());
  cut.heal();
  ASSERT_TRUE(eventually([&] { return a.primary(); }, 5s));
  EXPECT_EQ(a.node.terms_won(), std::vector<std::uint64_t>{1});
  // Before the relay and the capture go: the relay's end fails the primary's watch, whose log
  // line must not reach a capture being taken down.
  a.election->stop();
}

TEST_F(ElectionTest, TermsOnlyGrowOverRepeatedFailovers) {
  std::vector<Member*> group;
  for (int i = 1; i <= 3; ++i) group.push_back(&start(add(i)));
  std::uint64_t last = 0;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(eventually([&] { return primaries() == 1; }, FAILOVER));
    Member* p = nullptr;
    for (Member* m : group) {
      if (m->primary()) p = m;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_GT(p->election->term(), last);
    last = p->election->term();
    p->election->stop();
    std::erase(group, p);
  }
  EXPECT_EQ(term_counter(), last);
}

}  // namespace
}  // namespace kord::cluster
