#include "replication/channel.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbnet/tls_profile.h"
#include "replication/testing_pki.h"

namespace kord::replication::link {
namespace {

using std::chrono::milliseconds;
using testing::Identity;
using Handshake = std::expected<Channel, std::string>;

constexpr auto LONG = milliseconds(5000);

// A connected pair of stream sockets, blocking as an accepted socket is: the channel must not
// rely on its caller for the mode its waits need.
std::pair<Fd, Fd> socket_pair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

config::HostAddr addr(const char* text) { return *config::HostAddr::parse(text); }

// Reads until `size` bytes came, the peer closed, or nothing came for 5 s; at most `step`
// bytes a read.
std::string read_up_to(Channel& c, std::size_t size, int stop, std::size_t step = 64 << 10) {
  std::vector<char> in;
  while (in.size() < size) {
    if (c.wait_readable(stop, LONG) != Wait::Ready) break;
    auto n = c.read_some(in, step);
    if (!n && n.error() == "nothing to read") continue;
    if (!n || *n == 0) break;
  }
  return std::string(in.begin(), in.end());
}

// 3 MiB that show where each byte went: more than the socket buffers and many TLS records, so
// that writes wait for the peer and reads meet partial records.
std::string pattern() {
  std::string s(std::size_t{3} << 20, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// Sends the pattern from `a` while `b` reads it, then a short answer back.
void exchange(Channel& a, Channel& b, int stop) {
  const std::string out = pattern();
  auto sender = std::async(std::launch::async, [&] { return a.send_all(out, LONG, stop); });
  const std::string got = read_up_to(b, out.size(), stop);
  auto sent = sender.get();
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(got.size(), out.size());
  EXPECT_TRUE(got == out) << "the bytes arrived changed or out of order";
  auto answered = b.send_all(std::string_view("ack"), LONG, stop);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(read_up_to(a, 3, stop), "ack");
}

class ChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A write to a peer that has gone must be an error, not the end of the test program (the
    // server ignores the signal the same way).
    std::signal(SIGPIPE, SIG_IGN);
    pki_ = new testing::Pki();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { stop_ = std::move(*make_eventfd()); }

  static const testing::Pki& pki() { return *pki_; }

  static dbnet::tls::ContextPtr server_context(const Identity& id) {
    auto ctx = dbnet::tls::make_server_context(id.key, id.chain, pki().ca);
    EXPECT_TRUE(ctx) << ctx.error();
    return ctx ? std::move(*ctx) : nullptr;
  }
  static dbnet::tls::ContextPtr client_context(const Identity& id) {
    auto ctx = dbnet::tls::make_client_context(id.key, id.chain, pki().ca);
    EXPECT_TRUE(ctx) << ctx.error();
    return ctx ? std::move(*ctx) : nullptr;
  }
  // A client that trusts the group's authority but presents no certificate.
  static dbnet::tls::ContextPtr anonymous_client() {
    dbnet::tls::ContextPtr ctx(SSL_CTX_new(TLS_client_method()));
    EXPECT_EQ(SSL_CTX_load_verify_file(ctx.get(), pki().ca.c_str()), 1);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
  }

  struct Pair {
    Handshake server;
    Handshake client;
  };
  // Both handshakes at once, the server's on a thread of its own as a sender runs it.
  Pair handshake(SSL_CTX* server, SSL_CTX* client, const char* expected = "127.0.0.1") {
    auto [a, b] = socket_pair();
    auto accepted = std::async(std::launch::async, [&, sock = std::move(a)]() mutable {
      return Channel::accept_tls(std::move(sock), server, LONG, stop_.get());
    });
    auto connected = Channel::connect_tls(std::move(b), client, addr(expected), LONG, stop_.get());
    return Pair{accepted.get(), std::move(connected)};
  }

  // A server handshake against a peer that `peer` drives over the raw socket.
  template <typename Peer>
  Handshake accept_against(milliseconds timeout, Peer&& peer) {
    auto ctx = server_context(pki().node);
    auto [a, b] = socket_pair();
    std::thread driver([&, sock = std::move(b)]() mutable { peer(sock); });
    auto accepted = Channel::accept_tls(std::move(a), ctx.get(), timeout, stop_.get());
    driver.join();
    return accepted;
  }

  static testing::Pki* pki_;
  Fd stop_;
};

testing::Pki* ChannelTest::pki_ = nullptr;

TEST_F(ChannelTest, PlainChannelCarriesBytesBothWays) {
  auto [a, b] = socket_pair();
  Channel left(std::move(a)), right(std::move(b));
  EXPECT_FALSE(left.secure());
  exchange(left, right, stop_.get());
}

TEST_F(ChannelTest, TlsCarriesBytesBothWaysBetweenNodesOfTheGroup) {
  auto server = server_context(pki().node);
  auto client = client_context(pki().node);
  auto [accepted, connected] = handshake(server.get(), client.get());
  ASSERT_TRUE(accepted) << accepted.error();
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_TRUE(accepted->secure());
  EXPECT_TRUE(connected->secure());
  exchange(*accepted, *connected, stop_.get());
  exchange(*connected, *accepted, stop_.get());
}

TEST_F(ChannelTest, SmallReadsTakeWhatTheSessionHoldsAlready) {
  // One record of 1000 bytes read 64 at a time: after the first read the socket is empty but
  // the session still holds the rest, and a wait must not sit on the socket for it.
  auto server = server_context(pki().node);
  auto client = client_context(pki().node);
  auto [accepted, connected] = handshake(server.get(), client.get());
  ASSERT_TRUE(accepted && connected);
  const std::string message = pattern().substr(0, 1000);
  ASSERT_TRUE(connected->send_all(message, LONG, stop_.get()));
  EXPECT_TRUE(read_up_to(*accepted, message.size(), stop_.get(), 64) == message);
}

TEST_F(ChannelTest, PeerThatEndsTheSessionReadsAsClosed) {
  auto server = server_context(pki().node);
  auto client = client_context(pki().node);
  auto [accepted, connected] = handshake(server.get(), client.get());
  ASSERT_TRUE(accepted && connected);
  ASSERT_TRUE(connected->send_all(std::string_view("last"), LONG, stop_.get()));
  *connected = Channel(Fd());  // close_notify, then the socket closes
  EXPECT_EQ(read_up_to(*accepted, 100, stop_.get()), "last");
  std::vector<char> in;
  auto n = accepted->read_some(in, 100);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
}

// Which side refuses, and the reason it gives.
struct Refusal {
  const char* name;
  enum class Client { Node, Anonymous, Foreign, Expired, ServerOnly } client;
  enum class Server { Node, Foreign, Expired } server;
  const char* expected_address;
  bool server_refuses;  // else the client (the replica) does
  const char* reason;
};

const Refusal REFUSALS[] = {
    {"ReplicaWithoutCertificate", Refusal::Client::Anonymous, Refusal::Server::Node, "127.0.0.1",
     true, "peer did not return a certificate"},
    // The foreign chain ends in its own authority, which nobody here trusts.
    {"ReplicaFromAnotherCa", Refusal::Client::Foreign, Refusal::Server::Node, "127.0.0.1", true,
     "self-signed certificate in certificate chain"},
    {"ReplicaCertificateExpired", Refusal::Client::Expired, Refusal::Server::Node, "127.0.0.1",
     true, "certificate has expired"},
    {"ReplicaCertificateNotForClients", Refusal::Client::ServerOnly, Refusal::Server::Node,
     "127.0.0.1", true, "unsuitable certificate purpose"},
    {"PrimaryFromAnotherCa", Refusal::Client::Node, Refusal::Server::Foreign, "127.0.0.1", false,
     "self-signed certificate in certificate chain"},
    {"PrimaryCertificateExpired", Refusal::Client::Node, Refusal::Server::Expired, "127.0.0.1",
     false, "certificate has expired"},
    {"PrimaryNamesAnotherAddress", Refusal::Client::Node, Refusal::Server::Node, "127.0.0.2",
     false, "IP address mismatch"},
};

class ChannelRefusal : public ChannelTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ChannelRefusal, HandshakeFailsOnBothSidesWithTheReason) {
  const Refusal& r = GetParam();
  const Identity* server_id = r.server == Refusal::Server::Node      ? &pki().node
                              : r.server == Refusal::Server::Foreign ? &pki().foreign
                                                                     : &pki().expired;
  auto server = server_context(*server_id);
  dbnet::tls::ContextPtr client;
  switch (r.client) {
    case Refusal::Client::Node: client = client_context(pki().node); break;
    case Refusal::Client::Anonymous: client = anonymous_client(); break;
    case Refusal::Client::Foreign: client = client_context(pki().foreign); break;
    case Refusal::Client::Expired: client = client_context(pki().expired); break;
    case Refusal::Client::ServerOnly: client = client_context(pki().server_only); break;
  }
  auto [accepted, connected] = handshake(server.get(), client.get(), r.expected_address);
  ASSERT_FALSE(accepted) << "the primary took the connection";
  ASSERT_FALSE(connected) << "the replica took the connection";
  const std::string& reason = r.server_refuses ? accepted.error() : connected.error();
  EXPECT_NE(reason.find(r.reason), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(Certificates, ChannelRefusal, ::testing::ValuesIn(REFUSALS),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ChannelTest, PlainPeerFailsTheHandshake) {
  auto accepted = accept_against(LONG, [](Fd& sock) {
    // A replica's first bytes as plain TCP would send them.
    const char hello[] = "\x00\x00\x00\x10KORVANE-HELLO-00";
    [[maybe_unused]] auto n = ::write(sock.get(), hello, sizeof hello - 1);
    pollfd p{sock.get(), POLLIN, 0};
    ::poll(&p, 1, 5000);  // until the server gives up on it
  });
  ASSERT_FALSE(accepted);
  EXPECT_NE(accepted.error(), "stopped");
  EXPECT_EQ(accepted.error().find("no handshake within"), std::string::npos) << accepted.error();
}

TEST_F(ChannelTest, SilentPeerTimesTheHandshakeOut) {
  auto accepted = accept_against(milliseconds(200), [](Fd& sock) {
    pollfd p{sock.get(), POLLIN, 0};
    ::poll(&p, 1, 5000);  // says nothing until the server closes
  });
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), "no handshake within 0.2 s");
}

TEST_F(ChannelTest, TricklingPeerCannotStretchTheHandshakeBound) {
  // A record header that announces a 512-byte hello, then one byte every 20 ms: each wait sees
  // progress, but the bound is for the whole handshake.
  auto accepted = accept_against(milliseconds(300), [](Fd& sock) {
    const char header[] = "\x16\x03\x01\x02\x00";
    if (::write(sock.get(), header, 5) != 5) return;
    for (int i = 0; i < 100; ++i) {
      if (::write(sock.get(), "\x01", 1) != 1) return;  // the server has closed
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), "no handshake within 0.3 s");
}

TEST_F(ChannelTest, StopEndsAWaitingHandshake) {
  auto accepted = accept_against(LONG, [&](Fd& sock) {
    std::this_thread::sleep_for(milliseconds(50));
    wake(stop_.get());
    pollfd p{sock.get(), POLLIN, 0};
    ::poll(&p, 1, 5000);
  });
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), "stopped");
}

TEST(TlsContexts, RefuseFilesThatDoNotFit) {
  testing::Pki pki;
  auto mismatched = dbnet::tls::make_server_context(pki.foreign.key, pki.node.chain, pki.ca);
  EXPECT_FALSE(mismatched);
  auto missing = dbnet::tls::make_client_context(pki.node.key, pki.node.chain, "/nonexistent/ca");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "cannot read the client CA file /nonexistent/ca: No such file or directory");
  auto good = dbnet::tls::make_client_context(pki.node.key, pki.node.chain, pki.ca);
  EXPECT_TRUE(good) << good.error();
}

}  // namespace
}  // namespace kord::replication::link
