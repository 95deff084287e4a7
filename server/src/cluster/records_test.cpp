// The values a group keeps in etcd: each record reads back as written, and anything else
// (damaged, foreign, missing a field, a negative or fractional number) reads as nothing.

#include "cluster/records.h"

#include <gtest/gtest.h>

namespace kord::cluster {
namespace {

// The parse result is dereferenced unchecked, so pass only literal addresses; a host name such as
// "localhost" does not parse.
config::HostPort hp(const char* host, std::uint16_t port) {
  return {*config::HostAddr::parse(host), port};
}

TEST(GroupKeys, EveryKeyIsUnderTheGroupsPrefix) {
  const GroupKeys keys("shop");
  EXPECT_EQ(keys.leader, "/kord/shop/leader");
  EXPECT_EQ(keys.term, "/kord/shop/term");
  EXPECT_EQ(keys.confirmed, "/kord/shop/confirmed");
  EXPECT_EQ(keys.node(hp("::1", 2003)), "/kord/shop/nodes/[::1]:2003");
  EXPECT_TRUE(keys.node(hp("10.0.0.1", 1)).starts_with(keys.nodes));
}

// The largest term exercises the uint64 branch of the number reader, while 42 and 3 take the int64
// one. Position 0 must come back as a value, not as a missing field.
TEST(Records, RoundTrip) {
  const LeaderRecord leader{hp("127.0.0.1", 2003), hp("::1", 7000), 18446744073709551615ull};
  EXPECT_EQ(decode_leader(encode(leader)), leader);
  const NodeRecord node{hp("10.1.2.3", 1), hp("10.1.2.3", 2), 42};
  EXPECT_EQ(decode_node(encode(node)), node);
  const ConfirmedRecord confirmed{3, 0};
  EXPECT_EQ(decode_confirmed(encode(confirmed)), confirmed);
  // Comparing the exact text pins the field names and their order; a round trip alone would still
  // pass if encoder and decoder were renamed together.
  EXPECT_EQ(encode(ConfirmedRecord{2, 9}), R"({"term":2,"position":9})");
}

// The leader cases go from text that is no JSON object, through a missing term and a host name in
// place of an address, to numbers that are negative, fractional or quoted, and an address that is
// a number.
TEST(Records, AnythingElseDecodesToNothing) {
  for (const char* bad : {
           "", "null", "[]", "{", R"({"advertise":"127.0.0.1:1","replication":"127.0.0.1:2"})",
           R"({"advertise":"localhost:1","replication":"127.0.0.1:2","term":1})",
           R"({"advertise":"127.0.0.1:1","replication":"127.0.0.1:2","term":-1})",
           R"({"advertise":"127.0.0.1:1","replication":"127.0.0.1:2","term":1.5})",
           R"({"advertise":"127.0.0.1:1","replication":"127.0.0.1:2","term":"1"})",
           R"({"advertise":1,"replication":"127.0.0.1:2","term":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode_leader(bad), std::nullopt);
  }
  EXPECT_EQ(decode_node(R"({"advertise":"127.0.0.1:1","replication":"127.0.0.1:2"})"),
            std::nullopt);
  EXPECT_EQ(decode_confirmed(R"({"term":1})"), std::nullopt);
  EXPECT_EQ(decode_confirmed(R"({"term":1,"position":-5})"), std::nullopt);
  // The last entry is one more than a uint64 holds and must be refused rather than wrap to 0; the
  // check after the loop shows that the largest value itself is still read.
  for (const char* bad : {"", "-1", "+1", "1 ", "0x10", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode_term(bad), std::nullopt);
  }
  EXPECT_EQ(decode_term("18446744073709551615"), 18446744073709551615ull);
}

}  // namespace
}  // namespace kord::cluster
