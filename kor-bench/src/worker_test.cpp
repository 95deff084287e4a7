#include "worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "loopback_listener.h"

namespace korbench {
namespace {

// A one-connection loopback server on its own thread. `serve` gets the accepted socket.
// Every socket has a receive timeout so that a broken client cannot hang the test run.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int)> serve) {
    listener_ = testing::listen_on_loopback(0, 1, port_);
    thread_ = std::thread([this, serve = std::move(serve)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      serve(fd);
      ::close(fd);
    });
  }
  ~LoopbackServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// False means the peer closed (0) or that recv failed or timed out (-1).
bool read_exactly(int fd, std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise SIGPIPE would end the
// whole test process.
void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

Packet packet_of(const std::string& s) {
  return Packet(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Two items, each preceded by its length in bytes: 18 bytes in all, which the servers below read
// exactly.
const std::string GET_X = "*1\n_2\n+3\nGET\n+1\nx\n";

TEST(BenchConnection, ReadsWholeAnswersLargerThanOneReceive) {
  // Each answer is 5000 bytes of value sent in three pieces. A worker that stopped after its
  // first receive would take the rest of one answer for the start of the next.
  const std::string value(5000, 'v');
  // 3 + 6 + 5000 + 1 = 5010 bytes, so the pieces below are 700, 2000 and 2310 bytes.
  const std::string answer = "*1\n+5000\n" + value + "\n";
  constexpr int ROUNDS = 50;
  // A plain int is enough: the server thread writes it, and the test reads it only after the inner
  // block has joined that thread.
  int requests_seen = 0;
  {
    LoopbackServer server([&](int fd) {
      std::string request;
      for (int i = 0; i < ROUNDS; ++i) {
        if (!read_exactly(fd, GET_X.size(), request) || request != GET_X) return;
        ++requests_seen;
        send_all(fd, answer.substr(0, 700));
        send_all(fd, answer.substr(700, 2000));
        send_all(fd, answer.substr(2700));
      }
    });
    auto conn = BenchConnection::open("127.0.0.1", server.port());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    for (int i = 0; i < ROUNDS; ++i) {
      auto done = conn->round_trip(packet_of(GET_X));
      ASSERT_TRUE(done.has_value()) << "round " << i << ": " << done.error();
    }
    EXPECT_TRUE(conn->close().has_value());
  }
  EXPECT_EQ(requests_seen, ROUNDS);
}

TEST(BenchConnection, AnswerOfManyElementsInSmallPiecesIsReadWhole) {
  // Pieces of 7 bytes end inside size lines, inside contents and between elements, so each
  // read leaves the framer somewhere else. A round trip that ended early would leave the rest
  // of its answer to be taken for the next one, which the server only sends after a request.
  std::string answer = "*1\n&300\n";
  for (int i = 0; i < 300; ++i)
    answer += i % 3 == 0 ? "!1\n1\n" : "+2\nv" + std::to_string(i % 10) + "\n";
  constexpr int ROUNDS = 5;
  int requests_seen = 0;
  {
    LoopbackServer server([&](int fd) {
      std::string request;
      for (int i = 0; i < ROUNDS; ++i) {
        if (!read_exactly(fd, GET_X.size(), request) || request != GET_X) return;
        ++requests_seen;
        for (std::size_t at = 0; at < answer.size(); at += 7) send_all(fd, answer.substr(at, 7));
      }
    });
    auto conn = BenchConnection::open("127.0.0.1", server.port());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    for (int i = 0; i < ROUNDS; ++i) {
      auto done = conn->round_trip(packet_of(GET_X));
      ASSERT_TRUE(done.has_value()) << "round " << i << ": " << done.error();
    }
    EXPECT_TRUE(conn->close().has_value());
  }
  EXPECT_EQ(requests_seen, ROUNDS);
}

TEST(BenchConnection, ServerFailuresAreErrorsNotCrashes) {
  struct Case {
    const char* name;
    std::string reply;  // sent after the request, then the server closes
    std::string error_suffix;
  };
  const Case cases[] = {
      {"closed before answering", "", "closed the connection"},
      {"closed mid-answer", "*1\n+5\nhel", "closed the connection"},
      {"garbage", "HTTP/1.1 400\r\n", "sent a malformed response"},
      // No later byte can give an empty size line a digit: waiting for one would be forever.
      {"empty length line", "*1\n+\n", "sent a malformed response"},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](int fd) {
      std::string request;
      if (!read_exactly(fd, GET_X.size(), request)) return;
      send_all(fd, c.reply);
    });
    auto conn = BenchConnection::open("127.0.0.1", server.port());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto done = conn->round_trip(packet_of(GET_X));
    ASSERT_FALSE(done.has_value()) << c.name;
    std::string want =
        "The server at 127.0.0.1:" + std::to_string(server.port()) + " " + c.error_suffix;
    EXPECT_EQ(done.error(), want) << c.name;
  }
}

TEST(BenchConnection, RefusedConnectNamesTheAddress) {
  // A bound socket that does not listen refuses connections and keeps its port taken.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::uint16_t port = ntohs(addr.sin_port);
  // The bound socket stays open across this call so that no other process can take the port and
  // accept.
  auto conn = BenchConnection::open("127.0.0.1", port);
  ::close(fd);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error(),
            "Cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

}  // namespace
}  // namespace korbench
