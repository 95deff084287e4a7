#include "dbnet/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/packets.h"
#include "testing/socket_io.h"

#include "dbnet/tracked_task.h"

namespace kord::dbnet::tcp {
namespace {

using namespace std::chrono_literals;

using testing::cat;
using testing::get_packet;
using testing::item;
using testing::set_packet;
using testing::value_answer;
using testing::OKAY;

// A blocking loopback client; every call is bounded by a 10 s socket timeout.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    testing::bound_blocking_calls(fd_);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) { return testing::send_all(fd_, bytes); }
  std::string receive_exactly(std::size_t size) { return testing::receive_exactly(fd_, size); }
  // True when the server closes the connection (within the socket timeout).
  bool closed_by_server() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A plain listener on a loopback port of a three-worker runtime whose board moves a
// connection at every request boundary where its worker holds another one: so every exchange
// below crosses workers again and again.
class MovingConnections : public ::testing::Test {
 protected:
  static constexpr LoadBoard::Policy ALWAYS_MOVE{
      .window_ns = 1, .busy = 0, .room = UINT32_MAX, .idle = 0, .gather = 0,
      .needs_spare_cpu = false};

  Runtime runtime{3, 1, ALWAYS_MOVE};
  coredb::CoreDB db{std::make_shared<coredb::Coremap>()};
  SignalSender shutdown = SignalSender::create(runtime.main_context().get_executor());
  std::optional<Listener> listener;
  asio::cancellation_signal stop_accepting;
  std::optional<Terminator> accept_ended;
  std::thread main_thread;
  std::uint16_t port = 0;
  bool board_used = true;

  void SetUp() override {
    runtime.use_load_board(board_used);
    auto base = BaseListener::init(
        db, runtime, {asio::ip::make_address("127.0.0.1"), 0},
        std::make_shared<ConnectionLimit>(runtime.main_context().get_executor(), 64), shutdown);
    ASSERT_TRUE(base.has_value()) << base.error().message();
    auto address = base->local_address();
    ASSERT_TRUE(address.has_value());
    port = static_cast<std::uint16_t>(std::stoi(address->substr(address->rfind(':') + 1)));
    listener.emplace(std::move(*base));
    accept_ended = spawn_tracked(runtime.main_context().get_executor(), listener->run(),
                                 stop_accepting.slot());
    main_thread = std::thread([this] { runtime.run_main(); });
  }

  // The server's drain: stop accepting, give the shutdown signal, wait for every connection.
  void drain() {
    std::promise<void> drained;
    asio::co_spawn(
        runtime.main_context(),
        [&]() -> asio::awaitable<void> {
          stop_accepting.emit(asio::cancellation_type::terminal);
          co_await accept_ended->receive_signal();
          shutdown.release();
          co_await listener->base().release_self();
          drained.set_value();
        },
        asio::detached);
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready)
        << "connections were not drained";
  }

  void TearDown() override {
    if (main_thread.joinable()) main_thread.join();
    runtime.shutdown();
  }
};

TEST_F(MovingConnections, AnswersStayExactAndInOrderAcrossMoves) {
  constexpr int CLIENTS = 4;
  constexpr int ROUNDS = 200;
  std::vector<std::future<std::string>> results;
  for (int c = 0; c < CLIENTS; ++c) {
    results.push_back(std::async(std::launch::async, [this, c]() -> std::string {
      Client client(port);
      if (!client.connected()) return "connect failed";
      for (int i = 0; i < ROUNDS; ++i) {
        auto key = cat("k", std::to_string(c), ":", std::to_string(i));
        auto value = cat("v", std::to_string(i * 7 + c));
        // A SET and a GET back to back, and every tenth round a packet whose tail comes
        // after the first part has been read (the partial packet moves with the connection).
        auto both = cat(set_packet(key, value), get_packet(key));
        if (i % 10 == 0) {
          auto split = both.size() - 3;
          if (!client.send(both.substr(0, split))) return "send failed";
          std::this_thread::sleep_for(1ms);
          if (!client.send(both.substr(split))) return "send failed";
        } else if (!client.send(both)) {
          return "send failed";
        }
        auto expected = cat(OKAY, value_answer(value));
        auto got = client.receive_exactly(expected.size());
        if (got != expected) return cat("round ", std::to_string(i), ": got ", got);
      }
      return "";
    }));
  }
  for (auto& result : results) EXPECT_EQ(result.get(), "");
  EXPECT_GT(runtime.load_board().moves(), 0u);
  drain();
  for (std::size_t w = 0; w < runtime.worker_count(); ++w) {
    EXPECT_EQ(runtime.load_board().connections(w), 0u) << "worker " << w;
  }
}

TEST_F(MovingConnections, ShutdownEndsConnectionsThatHaveMoved) {
  Client first(port);
  Client second(port);
  ASSERT_TRUE(first.connected() && second.connected());
  for (int i = 0; i < 20; ++i) {
    for (Client* client : {&first, &second}) {
      auto key = cat(client == &first ? "a" : "b", std::to_string(i));
      ASSERT_TRUE(client->send(set_packet(key, "value")));
      ASSERT_EQ(client->receive_exactly(OKAY.size()), OKAY);
    }
  }
  EXPECT_GT(runtime.load_board().moves(), 0u);
  drain();
  EXPECT_TRUE(first.closed_by_server());
  EXPECT_TRUE(second.closed_by_server());
}

// The same runtime with the board turned off: its policy would move a connection at every
// boundary, yet none moves and the board counts none.
class BoardTurnedOff : public MovingConnections {
 protected:
  BoardTurnedOff() { board_used = false; }
};

TEST_F(BoardTurnedOff, ConnectionsStayWhereTheyWerePlaced) {
  Client first(port);
  Client second(port);
  Client third(port);
  ASSERT_TRUE(first.connected() && second.connected() && third.connected());
  for (int i = 0; i < 20; ++i) {
    for (Client* client : {&first, &second, &third}) {
      auto key = cat(client == &first ? "a" : client == &second ? "b" : "c", std::to_string(i));
      ASSERT_TRUE(client->send(cat(set_packet(key, "value"), get_packet(key))));
      auto expected = cat(OKAY, value_answer("value"));
      ASSERT_EQ(client->receive_exactly(expected.size()), expected);
    }
  }
  EXPECT_EQ(runtime.load_board().moves(), 0u);
  for (std::size_t w = 0; w < runtime.worker_count(); ++w) {
    EXPECT_EQ(runtime.load_board().connections(w), 0u) << "worker " << w;
  }
  drain();
  EXPECT_TRUE(first.closed_by_server());
  EXPECT_TRUE(third.closed_by_server());
}

}  // namespace
}  // namespace kord::dbnet::tcp
