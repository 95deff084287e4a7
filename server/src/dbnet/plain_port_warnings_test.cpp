// The start-up warnings about the plain port: which addresses count as this host only, and
// which warnings a setting gives.

#include "dbnet/plain_port_warnings.h"

#include <gtest/gtest.h>

namespace kord::dbnet {
namespace {

using boost::asio::ip::make_address;

TEST(PlainPortWarnings, LoopbackIsTheWholeBlockAndItsMappedForm) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.9.9.9", true},
      {"0.0.0.0", false},
      {"::", false},
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"fe80::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback(make_address(c.address)), c.loopback) << c.address;
  }
}

TEST(PlainPortWarnings, LoopbackWithoutClientChecksSaysNothing) {
  EXPECT_TRUE(plain_port_warnings(make_address("127.0.0.1"), "127.0.0.1:2003", false).empty());
  // The bracketed text is only for display; the result depends on the parsed host and the flag.
  EXPECT_TRUE(plain_port_warnings(make_address("::1"), "[::1]:2003", false).empty());
}

TEST(PlainPortWarnings, ClientChecksOnTlsWarnThatPlainClientsAreNot) {
  // A loopback host keeps the second warning out, so the single text must come from the client
  // check.
  auto warnings = plain_port_warnings(make_address("127.0.0.1"), "127.0.0.1:2003", true);
  // Stops the test here on a wrong count, since indexing an empty vector below would be undefined.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Client certificates are checked on the TLS port only: clients of the plain port "
            "tarvex://127.0.0.1:2003 are not checked. Use --sslonly (only = true in the [ssl] "
            "table) to turn the plain port off");
}

TEST(PlainPortWarnings, AnAddressBeyondLoopbackIsWarnedAbout) {
  // With the flag false, only the address can cause a warning.
  auto warnings = plain_port_warnings(make_address("0.0.0.0"), "0.0.0.0:2003", false);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "The plain port tarvex://0.0.0.0:2003 is open to other hosts and checks no client: "
            "anyone who can reach it can read and change every key. Bind it to a loopback "
            "address, or serve only TLS with client certificates (--sslclientca with "
            "--sslonly)");
}

TEST(PlainPortWarnings, BothWarningsComeClientChecksFirst) {
  // Both conditions hold here: the flag is set, and :: is neither mapped nor loopback.
  auto warnings = plain_port_warnings(make_address("::"), "[::]:2003", true);
  ASSERT_EQ(warnings.size(), 2u);
  // The opening words are enough to show the order, as the two tests above compare the full texts.
  EXPECT_NE(warnings[0].find("Client certificates are checked on the TLS port only"),
            std::string::npos);
  EXPECT_NE(warnings[1].find("The plain port tarvex://[::]:2003 is open to other hosts"),
            std::string::npos);
}

}  // namespace
}  // namespace kord::dbnet
