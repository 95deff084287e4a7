/*
 * Runs both warnings over one table of addresses, then pins their full texts, so that a changed
 * message or address format fails here as well as a wrong decision.
 */
#include "replication/plain_link_warnings.h"

#include <gtest/gtest.h>

namespace kord::replication {
namespace {

// The parse result is dereferenced unchecked, so `host` must be a valid address literal.
config::HostPort at(const char* host, std::uint16_t port) {
  return config::HostPort{*config::HostAddr::parse(host), port};
}

TEST(PlainLinkWarnings, OnlyAPlainLinkOthersCanReachIsWarnedAbout) {
  struct Case {
    const char* host;
    bool tls;
    bool warned;
  };
  const Case cases[] = {
      {"127.0.0.1", false, false}, {"127.255.0.9", false, false}, {"::1", false, false},
      {"::ffff:127.0.0.1", false, false}, {"0.0.0.0", false, true}, {"10.1.2.3", false, true},
      {"::", false, true},  {"::ffff:10.0.0.1", false, true}, {"10.1.2.3", true, false},
      {"::", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(plain_listener_warning(at(c.host, 7003), c.tls).has_value(), c.warned);
    EXPECT_EQ(plain_link_warning(at(c.host, 7003), c.tls).has_value(), c.warned);
  }
}

TEST(PlainLinkWarnings, NameTheAddressAndTheRemedy) {
  EXPECT_EQ(plain_listener_warning(at("0.0.0.0", 7003), false),
            "The replication listener on 0.0.0.0:7003 is plain TCP on an address other hosts can "
            "reach: anyone who connects to it can read the whole table. Bind it to a loopback "
            "address, or run the link over TLS with client certificates (--replicatls, tls = "
            "true in [replication])");
  // An IPv6 host stands in brackets, which keeps its colons apart from the one before the port.
  EXPECT_EQ(plain_link_warning(at("fd00::5", 7003), false),
            "The link to the primary at [fd00::5]:7003 is plain TCP on an address other hosts can "
            "reach: the table crosses the network unencrypted, from a primary that is not "
            "checked. Run the link over TLS with client certificates (--replicatls, tls = true "
            "in [replication])");
}

}  // namespace
}  // namespace kord::replication
