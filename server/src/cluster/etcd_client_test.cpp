// The etcd client against a real etcd: each call's answer read back, the transaction's
// compares, leases that bind keys, the watch, and failures as values (an endpoint that is down,
// an etcd that does not answer).

#include "cluster/etcd_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "cluster/test_etcd.h"

namespace kord::cluster {
namespace {

using namespace std::chrono_literals;
using testing::TestEtcd;

// One etcd process serves the whole suite, started before the first test and ended after the last,
// while each test gets a fixture object of its own and with it a fresh client. Since the store is
// shared, tests stay apart only by the key prefix that SetUp builds, so every key must go through
// key().
class EtcdClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { etcd_ = new TestEtcd(); }
  static void TearDownTestSuite() {
    delete etcd_;
    etcd_ = nullptr;
  }
  void SetUp() override {
    // An etcd that is not installed skips the test; one that is installed but did not come up
    // fails it.
    if (!etcd_->installed()) GTEST_SKIP() << etcd_->why_not();
    ASSERT_TRUE(etcd_->available()) << etcd_->why_not();
    // A fresh member elects itself within a second or so; until then calls fail.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A key nobody wrote does for this probe: an empty range is still a success, so only a failed
    // call keeps the loop going.
    while (!client().range("/ready") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    // Keys carry the test's name, as in "/t/RangeOfAMissingKeyIsEmpty/none", so no test reads what
    // another left behind.
    prefix_ = std::string("/t/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Made on first use and then kept, so the calls of one test share a client and its keep-alive
  // connection.
  EtcdClient& client() {
    if (!client_) client_ = std::make_unique<EtcdClient>(
        std::vector<config::HostPort>{etcd_->client_address()}, 3000ms);
    return *client_;
  }
  std::string key(const char* name) const { return prefix_ + "/" + name; }

  static TestEtcd* etcd_;
  std::unique_ptr<EtcdClient> client_;
  std::string prefix_;
};

TestEtcd* EtcdClientTest::etcd_ = nullptr;

config::HostPort closed_port() { return {config::HostAddr::loopback_v4(), testing::free_port()}; }

TEST_F(EtcdClientTest, PutThenRangeReadsTheBytesBack) {
  // The length is given because the literal holds a NUL: without it the string would stop after
  // "bin", 3 bytes instead of 8. The last byte, 0xff, is not valid UTF-8 and could not travel in
  // JSON as plain text.
  const std::string value("bin\0ary\xff", 8);
  auto put = client().put(key("a"), value);
  ASSERT_TRUE(put) << put.error().message;
  auto got = client().range(key("a"));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].key, key("a"));
  EXPECT_EQ(got->kvs[0].value, value);
  EXPECT_EQ(got->kvs[0].mod_revision, *put);
  EXPECT_EQ(got->kvs[0].lease, 0);
  // The store's revision counts writes to any key, so it may be past this put's but never below
  // it.
  EXPECT_GE(got->revision, *put);
}

TEST_F(EtcdClientTest, RangeOfAMissingKeyIsEmpty) {
  auto got = client().range(key("none"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->kvs.empty());
  // Even an empty answer carries the store's revision, which gives a caller a point to start a
  // watch from.
  EXPECT_GT(got->revision, 0);
}

TEST_F(EtcdClientTest, PrefixRangeTakesEveryKeyUnderItAndNoOther) {
  for (const char* k : {"p/1", "p/2", "p/3"}) ASSERT_TRUE(client().put(key(k), k));
  ASSERT_TRUE(client().put(key("p0"), "outside"));  // '0' follows '/': just past the range
  auto got = client().range(key("p/"), true);
  ASSERT_TRUE(got) << got.error().message;
  std::vector<std::string> keys;
  for (const auto& kv : got->kvs) keys.push_back(kv.key);
  // Comparing whole vectors checks the order too: keys come back sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{key("p/1"), key("p/2"), key("p/3")}));
}

TEST_F(EtcdClientTest, TxnCreatesOnlyWhenTheKeyIsAbsent) {
  // Create revision 0 stands for a key that does not exist. The first transaction makes it
  // nonzero, so the same compare must fail the second time.
  const std::vector<Compare> absent{{key("leader"), Compare::Target::CreateRevision, 0, ""}};
  auto first = client().txn(absent, {{key("leader"), "me", 0}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->succeeded);
  auto second = client().txn(absent, {{key("leader"), "other", 0}});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->succeeded);
  auto got = client().range(key("leader"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].value, "me");
}

TEST_F(EtcdClientTest, TxnComparesModRevisionAndValue) {
  auto put = client().put(key("term"), "7");
  ASSERT_TRUE(put);
  // The key has just been created by the put above, so its create revision is nonzero and the last
  // case, which asks for 0, cannot hold.
  const struct {
    Compare compare;
    bool holds;
  } cases[] = {
      {{key("term"), Compare::Target::ModRevision, *put, ""}, true},
      {{key("term"), Compare::Target::ModRevision, *put - 1, ""}, false},
      {{key("term"), Compare::Target::Value, 0, "7"}, true},
      {{key("term"), Compare::Target::Value, 0, "8"}, false},
      {{key("term"), Compare::Target::CreateRevision, 0, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compare.revision);
    // The put goes to another key than the one compared, so a case that succeeds leaves "term" as
    // the next case expects it.
    auto r = client().txn({c.compare}, {{key("mark"), "x", 0}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->succeeded, c.holds);
  }
}

TEST_F(EtcdClientTest, AKeyBoundToALeaseGoesWithItsRevoke) {
  auto lease = client().grant(30);
  ASSERT_TRUE(lease) << lease.error().message;
  ASSERT_TRUE(client().put(key("bound"), "v", *lease));
  auto got = client().range(key("bound"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].lease, *lease);
  auto ttl = client().keepalive(*lease);
  ASSERT_TRUE(ttl) << ttl.error().message;
  // A renewal starts the full time again, so the answer is the 30 seconds granted and not what was
  // left of them.
  EXPECT_EQ(*ttl, 30);
  ASSERT_TRUE(client().revoke(*lease));
  got = client().range(key("bound"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->kvs.empty());
  // Gone now: renewing it says so, and revoking it again is no error.
  auto again = client().keepalive(*lease);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, EtcdError::Kind::LeaseExpired);
  EXPECT_TRUE(client().revoke(*lease));
}

TEST_F(EtcdClientTest, AnUnrenewedLeaseExpires) {
  auto lease = client().grant(2);
  ASSERT_TRUE(lease);
  ASSERT_TRUE(client().put(key("short"), "v", *lease));
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    auto got = client().range(key("short"));
    // A failed read does not count as gone; only a successful and empty one does.
    gone = got && got->kvs.empty();
  }
  EXPECT_TRUE(gone);
}

TEST_F(EtcdClientTest, WatchSeesThePutAndTheDeleteAfterItsRevision) {
  auto lease = client().grant(30);
  ASSERT_TRUE(lease);
  auto put = client().put(key("w"), "one", *lease);
  ASSERT_TRUE(put);
  // The start revision is inclusive: watching from the put's own revision returns that put
  // although it was made before the watch began.
  auto seen = client().watch(key("w"), *put, 2s);
  ASSERT_TRUE(seen) << seen.error().message;
  ASSERT_TRUE(*seen);
  EXPECT_EQ((*seen)->type, WatchEvent::Type::Put);
  EXPECT_EQ((*seen)->kv.value, "one");

  // A change made while the watch waits is seen at once, not at the end of the wait.
  std::thread revoker([&] {
    std::this_thread::sleep_for(300ms);
    // The revoke needs a client of its own, since the fixture's is busy in the watch and a client
    // belongs to one thread.
    EtcdClient other({etcd_->client_address()}, 3000ms);
    EXPECT_TRUE(other.revoke(*lease));
  });
  const auto started = std::chrono::steady_clock::now();
  // One past the put, so the put is not reported again and the delete is the first change to
  // match.
  seen = client().watch(key("w"), *put + 1, 10s);
  // Joined before any ASSERT: a failing one returns from the test, and destroying a thread that is
  // still joinable ends the process.
  revoker.join();
  ASSERT_TRUE(seen) << seen.error().message;
  ASSERT_TRUE(*seen);
  EXPECT_EQ((*seen)->type, WatchEvent::Type::Delete);
  EXPECT_EQ((*seen)->kv.key, key("w"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(EtcdClientTest, WatchWithNoChangeEndsEmptyAfterItsWait) {
  auto put = client().put(key("quiet"), "v");
  ASSERT_TRUE(put);
  auto seen = client().watch(key("quiet"), *put + 1, 300ms);
  ASSERT_TRUE(seen) << seen.error().message;
  // Two layers: the call itself succeeded, and the optional inside it is empty.
  EXPECT_FALSE(*seen);
  // The keep-alive connection still works after the watch's own one was closed.
  EXPECT_TRUE(client().range(key("quiet")));
}

TEST_F(EtcdClientTest, ADeadEndpointIsSkippedForTheNext) {
  EtcdClient two({closed_port(), etcd_->client_address()}, 3000ms);
  auto put = two.put(key("x"), "v");
  ASSERT_TRUE(put) << put.error().message;
  auto got = two.range(key("x"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kvs.size(), 1u);
  auto seen = two.watch(key("x"), *put, 1s);
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_TRUE(*seen);
}

// Needs no etcd, so it stands outside the fixture and runs even where etcd is not installed.
TEST(EtcdClientFailures, NoEndpointAnsweringIsUnreachableNamingEach) {
  const auto a = closed_port();
  const auto b = closed_port();
  EtcdClient client({a, b}, 1000ms);
  auto got = client.range("/k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, EtcdError::Kind::Unreachable);
  EXPECT_NE(got.error().message.find("127.0.0.1:" + std::to_string(a.port)), std::string::npos)
      << got.error().message;
  EXPECT_NE(got.error().message.find("127.0.0.1:" + std::to_string(b.port)), std::string::npos)
      << got.error().message;
  // A watch that reaches nobody must be an error; an empty success would read as a quiet key.
  auto seen = client.watch("/k", 1, 200ms);
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().kind, EtcdError::Kind::Unreachable);
}

TEST_F(EtcdClientTest, AnEtcdThatDoesNotAnswerTimesOutWithinTheLimit) {
  ASSERT_TRUE(client().range(key("before")));  // the keep-alive connection is open
  etcd_->pause();
  const auto started = std::chrono::steady_clock::now();
  auto got = client().range(key("during"));
  const auto took = std::chrono::steady_clock::now() - started;
  // Resumed before the first ASSERT, since an early return would leave the shared etcd paused for
  // the tests after this one.
  etcd_->resume();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, EtcdError::Kind::Unreachable);
  EXPECT_LT(took, 6s);  // bounded: one timeout, not a hang
  // Once it answers again, so does the client (on a new connection).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < deadline) back = client().range(key("after")).has_value();
  EXPECT_TRUE(back);
}

TEST_F(EtcdClientTest, AnErrorAnswerIsAStatusWithEtcdsText) {
  // A put bound to a lease that does not exist is refused by etcd.
  auto put = client().put(key("nolease"), "v", 0x1234567);
  ASSERT_FALSE(put);
  // etcd did answer, so the kind is Status and not Unreachable.
  EXPECT_EQ(put.error().kind, EtcdError::Kind::Status);
  EXPECT_NE(put.error().message.find("lease not found"), std::string::npos)
      << put.error().message;
}

}  // namespace
}  // namespace kord::cluster
