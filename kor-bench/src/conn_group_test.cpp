#include "conn_group.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_pool.h"
#include "latency.h"
#include "loopback_listener.h"
#include "worker.h"
#include "workpool/workpool.h"

namespace korbench {
namespace {

TEST(ConnectionSpread, ThreadsAreCappedAtHalfTheProcessors) {
  struct Case {
    std::size_t connections;
    unsigned cores;
    std::size_t threads;
  };
  for (const Case& c : {Case{1, 15, 1}, Case{10, 15, 7}, Case{50, 15, 7}, Case{5, 16, 5},
                        Case{50, 2, 1}, Case{50, 1, 1}, Case{3, 0, 1}, Case{64, 64, 32}}) {
    EXPECT_EQ(worker_threads(c.connections, c.cores), c.threads)
        << c.connections << " connections on " << c.cores << " cores";
  }
}

TEST(ConnectionSpread, ProcessorsAreThoseTheProcessMayRunOn) {
  // Pinned to one processor (as `taskset -c 0` would), the run counts one, whatever the
  // machine has.
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned pinned = available_processors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(available_processors(), static_cast<unsigned>(CPU_COUNT(&before)));
}

TEST(ConnectionSpread, EveryConnectionIsOpenedOnceAndTheSpreadIsEven) {
  for (std::size_t connections : {1u, 2u, 7u, 10u, 49u, 50u, 51u, 1000u}) {
    for (std::size_t threads : {1u, 2u, 3u, 7u}) {
      if (threads > connections) continue;
      std::size_t total = 0;
      for (std::size_t i = 0; i < threads; ++i) {
        const std::size_t mine = connections_of(i, threads, connections);
        EXPECT_GE(mine, connections / threads) << connections << " over " << threads;
        EXPECT_LE(mine, connections / threads + 1) << connections << " over " << threads;
        total += mine;
      }
      EXPECT_EQ(total, connections) << connections << " over " << threads;
    }
  }
}

const std::string GET_X = "*1\n_2\n+3\nGET\n+1\nx\n";
const std::string ANSWER = "*1\n+5\nhello\n";

Packet packet_of(const std::string& s) {
  return Packet(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A loopback server with one thread per accepted connection. Each request of GET_X is answered
// with ANSWER in two pieces, after `delay(connection number)`, so that answers of different
// connections come in out of the order their queries went out, and each in parts.
class ManyServer {
 public:
  explicit ManyServer(std::function<std::chrono::milliseconds(int)> delay)
      : delay_(std::move(delay)) {
    listener_ = testing::listen_on_loopback(0, 64, port_);
    acceptor_ = std::thread([this] {
      for (int number = 0;; ++number) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        accepted_.fetch_add(1);
        std::lock_guard lock(mu_);
        serving_.emplace_back([this, fd, number] { serve(fd, number); });
      }
    });
  }
  ~ManyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (std::thread& t : serving_) t.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  int requests() const { return requests_.load(); }

 private:
  void serve(int fd, int number) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string request(GET_X.size(), '\0');
    for (;;) {
      std::size_t got = 0;
      while (got < request.size()) {
        ssize_t r = ::recv(fd, request.data() + got, request.size() - got, 0);
        if (r <= 0) {
          ::close(fd);
          return;
        }
        got += static_cast<std::size_t>(r);
      }
      if (request != GET_X) break;
      requests_.fetch_add(1);
      std::this_thread::sleep_for(delay_(number));
      ::send(fd, ANSWER.data(), 4, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::send(fd, ANSWER.data() + 4, ANSWER.size() - 4, MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  std::function<std::chrono::milliseconds(int)> delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<std::thread> serving_;  // guarded by mu_
  std::thread acceptor_;
};

TEST(ConnectionGroup, CollectsAnswersThatArriveOutOfOrderAndInPieces) {
  constexpr int CONNS = 4;
  constexpr int ROUNDS = 5;
  // The connection used first answers last.
  ManyServer server([](int number) { return std::chrono::milliseconds(2 * (CONNS - number)); });
  auto group = ConnectionGroup::open("127.0.0.1", server.port(), CONNS, true);
  ASSERT_TRUE(group.has_value()) << group.error();
  LatencyHistogram latencies;
  for (int round = 0; round < ROUNDS; ++round) {
    while (group->has_idle()) ASSERT_TRUE(group->send(packet_of(GET_X)).has_value());
    ASSERT_EQ(group->in_flight(), std::size_t{CONNS});
    std::size_t taken = 0;
    while (group->in_flight() > 0) {
      auto got = group->collect(&latencies);
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_GE(*got, 1u);  // collect waits for at least one answer
      taken += *got;
      EXPECT_EQ(group->in_flight(), CONNS - taken);
    }
    EXPECT_EQ(taken, std::size_t{CONNS}) << "round " << round;
  }
  EXPECT_EQ(latencies.count(), std::uint64_t{CONNS * ROUNDS});
  EXPECT_TRUE(group->close().has_value());
  EXPECT_EQ(server.accepted(), CONNS);
  EXPECT_EQ(server.requests(), CONNS * ROUNDS);
}

TEST(BenchPool, OpensTheRunsConnectionsAndWaitsForEveryAnswerBeforeClosing) {
  // 5 connections over 2 threads: one thread holds 3, the other 2. The last answers are slow,
  // so a worker that closed its connections with answers still due would finish first.
  ManyServer server([](int) { return std::chrono::milliseconds(3); });
  Settings s;
  s.host = "127.0.0.1";
  s.port = server.port();
  s.connections = 5;
  auto latencies = std::make_shared<LatencyCollector>();
  latencies->start(LatencyCollector::Phase::Set);
  constexpr std::size_t PACKETS = 40;
  {
    auto spread = std::make_shared<ConnectionSpread>(2, s.connections);
    auto pool = workpool::make_workpool<Packet>(2, WorkerInit{s.host, s.port, latencies, spread},
                                                WorkerLoop{latencies, nullptr},
                                                WorkerExit{latencies, nullptr}, false);
    std::vector<Packet> packets(PACKETS, packet_of(GET_X));
    std::move(pool).execute_and_finish_iter(std::move(packets));
  }
  EXPECT_EQ(server.accepted(), 5);
  EXPECT_EQ(server.requests(), static_cast<int>(PACKETS));
  // Every round trip was answered and timed before its worker ended.
  EXPECT_EQ(latencies->result(LatencyCollector::Phase::Set).count(), PACKETS);

  // The tool's own pool spreads the same way, whatever the processor count.
  ManyServer second([](int) { return std::chrono::milliseconds(0); });
  s.port = second.port();
  s.connections = 9;
  { auto pool = make_bench_pool(s, nullptr, nullptr); }
  // Every connect has completed by now; the server may still be accepting them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (second.accepted() < 9 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for any extra one
  EXPECT_EQ(second.accepted(), 9);
}

}  // namespace
}  // namespace korbench
