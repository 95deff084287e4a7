// Both client connections against a scripted loopback peer: what they send, and how they
// handle split, doubled, malformed and missing answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korclient/async_connection.h"
#include "korclient/blocking_connection.h"

namespace korclient {
namespace {

using namespace std::string_literals;
using Result = std::expected<Response, std::error_code>;

// One exchange of the script: read `expect` bytes from the client, then send each of `reply`'s
// chunks with a separate send. An empty `expect` skips reading; `close` hangs up afterwards.
struct Step {
  std::string expect;
  std::vector<std::string> reply;
  bool close = false;
};

// A server for one connection on its own loopback port, playing the script on a thread. The
// constructor listens before it starts the thread, so a client can connect even before accept is
// reached.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<Step> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    // The port was left at 0, so bind picked a free one; getsockname tells which, in network byte
    // order.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  ~ScriptedPeer() {
    // Joined before the listener is closed, because serve may still be using it; destroying a
    // thread that is still joinable would also terminate the process.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // Every byte the client sent, once the script has ended (call after the client is done).
  const std::vector<std::string>& received() {
    // The join guarantees that serve has finished writing received_, which is why no lock is
    // needed. Later calls find nothing to join and return the same list.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve(const std::vector<Step>& script) {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    timeval limit{5, 0};  // a broken client must not hang the suite
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Without TCP_NODELAY the kernel could hold back small chunks and merge them, and the
    // split-answer test would lose its point.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (const Step& step : script) {
      std::string got;
      // Asks for no more than the step still lacks, so bytes belonging to the next step stay in
      // the socket. If 10 of HEYA_PACKET's 14 bytes have arrived, the next recv asks for 4.
      while (got.size() < step.expect.size()) {
        char chunk[65536];
        const ssize_t n =
            ::recv(fd, chunk, std::min(sizeof chunk, step.expect.size() - got.size()), 0);
        // A hang-up, an error or the five-second limit ends the reading; the short text is
        // recorded and shows up when a test compares received().
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
      }
      // One entry per step played, even when nothing was read, so indexes match the script.
      received_.push_back(got);
      for (const std::string& chunk : step.reply)
        ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      // Skips any remaining steps; the socket is closed after the loop either way.
      if (step.close) break;
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> received_;
};

// The two connection kinds behind one blocking interface for the tests.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result run(const Query& query) = 0;
};

class BlockingClient final : public Client {
 public:
  explicit BlockingClient(std::uint16_t port) {
    auto conn = blocking::Connection::connect("127.0.0.1", port);
    EXPECT_TRUE(conn) << conn.error().message();
    conn_.emplace(std::move(*conn));
  }
  Result run(const Query& query) override { return conn_->run_simple_query(query); }

 private:
  std::optional<blocking::Connection> conn_;
};

class AsyncClient final : public Client {
 public:
  explicit AsyncClient(std::uint16_t port) {
    auto conn = wait(aio::Connection::connect(io_.get_executor(), "127.0.0.1", port));
    EXPECT_TRUE(conn) << conn.error().message();
    conn_.emplace(std::move(*conn));
  }
  Result run(const Query& query) override { return wait(conn_->run_simple_query(query)); }

 private:
  // Runs one coroutine to completion on the calling thread. The lambda may capture by reference
  // because run() returns only once the work is done, while `out` and `task` are still alive.
  // restart() is needed since a context that ran out of work stays stopped, and the second query's
  // run() would return at once.
  template <class T>
  T wait(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(
        io_, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        boost::asio::detached);
    io_.restart();
    io_.run();
    return std::move(*out);
  }

  // Declared before conn_ so that it outlives the socket that uses it.
  boost::asio::io_context io_;
  std::optional<aio::Connection> conn_;
};

enum class Kind { Blocking, Async };

Query query_of(std::initializer_list<std::string_view> args) {
  Query q;
  for (auto a : args) EXPECT_TRUE(q._push_arg(a));
  return q;
}

const Query HEYA = query_of({"HEYA"});
// One query with one argument: _1 counts the arguments and +4 is the length of HEYA.
const std::string HEYA_PACKET = "*1\n_1\n+4\nHEYA\n";

class Connections : public ::testing::TestWithParam<Kind> {
 protected:
  std::unique_ptr<Client> connect(std::uint16_t port) {
    if (GetParam() == Kind::Blocking) return std::make_unique<BlockingClient>(port);
    return std::make_unique<AsyncClient>(port);
  }
};

// The answer goes out as 12 one-byte sends, so the client must keep partial input between reads,
// including inside the length line and the text.
TEST_P(Connections, ReassemblesAnAnswerSentOneByteAtATime) {
  std::vector<std::string> bytes;
  for (char c : "*1\n+5\nhello\n"s) bytes.emplace_back(1, c);
  ScriptedPeer peer({{HEYA_PACKET, bytes}});
  auto client = connect(peer.port());
  auto got = client->run(HEYA);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Response::item(Element("hello"s)));
  EXPECT_EQ(peer.received(), std::vector<std::string>{HEYA_PACKET});
}

TEST_P(Connections, SecondAnswerInSameReadServesTheNextQuery) {
  // The peer hangs up after the second query: a client that read again would see the close.
  ScriptedPeer peer({{HEYA_PACKET, {"*1\n+1\na\n*1\n:1\n7\n"}}, {HEYA_PACKET, {}, true}});
  auto client = connect(peer.port());
  EXPECT_EQ(client->run(HEYA), Response::item(Element("a"s)));
  EXPECT_EQ(client->run(HEYA), Response::item(Element(std::uint64_t{7})));
}

struct BadAnswer {
  const char* name;
  std::string answer;
  Response expected;
};

// Each answer arrives complete, so the verdict must come without further bytes. The pipelined row
// is well formed, but holds two answers to a single query.
const BadAnswer BAD_ANSWERS[] = {
    {"garbage after packet", "*1\n+1\na\nXYZ", Response::invalid()},
    {"empty packet", "*0\n", Response::invalid()},
    {"pipelined", "*2\n+1\na\n+1\nb\n", Response::invalid(PIPELINED_NOT_SUPPORTED)},
    {"length not a number", "*1\n+x\nabc\n", Response::parse_error()},
    // Waiting for more bytes would be waiting forever: no byte can give these lines a digit.
    {"empty length", "*1\n+\n", Response::parse_error()},
    {"empty count inside array", "*1\n&1\n_\n", Response::parse_error()},
    {"unknown type", "*1\n?1\na\n", Response::unsupported_data_type()},
};

// The second query proves that the rejected bytes were dropped: a leftover such as XYZ would stand
// in front of the good answer 5. The detail is compared separately to pin the pipelined case's
// text.
TEST_P(Connections, MalformedAnswerIsReportedAndLeavesNothingBehind) {
  for (const BadAnswer& bad : BAD_ANSWERS) {
    ScriptedPeer peer({{HEYA_PACKET, {bad.answer}}, {HEYA_PACKET, {"*1\n:1\n5\n"}}});
    auto client = connect(peer.port());
    auto got = client->run(HEYA);
    ASSERT_TRUE(got) << bad.name;
    EXPECT_EQ(*got, bad.expected) << bad.name;
    EXPECT_EQ(got->detail(), bad.expected.detail()) << bad.name;
    EXPECT_EQ(client->run(HEYA), Response::item(Element(std::uint64_t{5}))) << bad.name;
  }
}

// The answer stops inside its length line, before the newline, so it is incomplete rather than
// malformed and the close decides the result.
TEST_P(Connections, PeerClosingBeforeAnsweringIsConnectionReset) {
  ScriptedPeer peer({{HEYA_PACKET, {"*1\n+3"}, true}});
  auto client = connect(peer.port());
  auto got = client->run(HEYA);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ClientErrc::ConnectionReset);
  EXPECT_EQ(got.error().message(), "connection reset");
}

// The packet is 20026 bytes, 25 before the value and a newline after it, well over the
// asynchronous connection's 8192-byte write buffer. Comparing it whole catches lost, repeated or
// reordered pieces.
TEST_P(Connections, LargeQueryIsSentWhole) {
  const std::string value(20000, 'v');
  const Query set = query_of({"SET", "k", value});
  const std::string packet = "*1\n_3\n+3\nSET\n+1\nk\n+20000\n" + value + "\n";
  ScriptedPeer peer({{packet, {"*1\n!1\n0\n"}}});
  auto client = connect(peer.port());
  EXPECT_EQ(client->run(set), Response::item(Element(RespCode(RespCode::Kind::Okay))));
  EXPECT_EQ(peer.received(), std::vector<std::string>{packet});
}

// The inner scope destroys the client, and that hang-up ends the peer's wait for "x". Its single
// entry is then empty, which shows that no byte was sent.
TEST_P(Connections, ZeroLengthQuerySendsNothing) {
  ScriptedPeer peer({Step{"x", {}}});  // reads until the client hangs up
  {
    auto client = connect(peer.port());
    auto got = client->run(Query{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "A `Query` cannot be of zero length!");
  }
  EXPECT_EQ(peer.received(), std::vector<std::string>{""});
}

INSTANTIATE_TEST_SUITE_P(Kinds, Connections, ::testing::Values(Kind::Blocking, Kind::Async),
                         [](const auto& param_info) {
                           return param_info.param == Kind::Blocking ? "Blocking" : "Async";
                         });

TEST(BlockingConnection, RefusedConnectIsAnOsError) {
  // Bind a port, then close it without listening: nothing accepts there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  auto conn = blocking::Connection::connect("127.0.0.1", ntohs(addr.sin_port));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), std::errc::connection_refused);
}

}  // namespace
}  // namespace korclient
