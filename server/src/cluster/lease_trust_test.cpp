// The primary's trust in its lease: counted from when a renewal was sent, never from when its
// answer came, and never extended by an older renewal.

#include "cluster/lease_trust.h"

#include <gtest/gtest.h>

namespace kord::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = LeaseTrust::Clock;

TEST(LeaseTrust, NothingIsTrustedBeforeTheFirstRenewal) {
  LeaseTrust trust(4s);
  EXPECT_FALSE(trust.trusted(Clock::now()));
}

TEST(LeaseTrust, TrustEndsAWindowAfterTheRenewalWasSent) {
  LeaseTrust trust(4s);
  const auto sent = Clock::now();
  // The answer came 3 s late (a slow etcd, or this process paused): the trust still ends at
  // sent + 4 s, only 1 s after the answer.
  trust.renewed(sent);
  const struct {
    Clock::duration after;
    bool trusted;
  } cases[] = {{0s, true}, {3s, true}, {4s - 1ns, true}, {4s, false}, {10s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration<double>(c.after).count());
    EXPECT_EQ(trust.trusted(sent + c.after), c.trusted);
  }
}

TEST(LeaseTrust, AnOlderRenewalAnsweredLaterDoesNotShortenOrExtend) {
  LeaseTrust trust(4s);
  const auto t0 = Clock::now();
  trust.renewed(t0 + 2s);
  trust.renewed(t0);  // an earlier request whose answer arrived last
  EXPECT_TRUE(trust.trusted(t0 + 5s));
  EXPECT_FALSE(trust.trusted(t0 + 6s));
}

TEST(LeaseTrust, RevokeEndsTheTrustAtOnceUntilTheNextRenewal) {
  LeaseTrust trust(4s);
  const auto t0 = Clock::now();
  trust.renewed(t0);
  trust.revoke();
  EXPECT_FALSE(trust.trusted(t0));
  trust.renewed(t0 + 1s);
  EXPECT_TRUE(trust.trusted(t0 + 1s));
}

}  // namespace
}  // namespace kord::cluster
