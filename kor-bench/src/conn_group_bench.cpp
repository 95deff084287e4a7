// Round trips over loopback: a thread per connection (each a group of one, a blocking
// receive per answer) against one thread keeping a group of connections busy (one wait for
// every answer that is in). The counter `wakeups_per_answer` is the voluntary context switches
// of the measuring threads per answer: the cost the groups are there to cut.
//
// The server is an in-process epoll loop on its own thread that answers every query of the
// fixed GET packet at once, so what is measured is the client side and the loopback stack.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conn_group.h"
#include "latency.h"
#include "loopback_listener.h"

namespace korbench {
namespace {

const std::string GET_X = "*1\n_2\n+3\nGET\n+1\nx\n";
const std::string ANSWER = "*1\n+5\nhello\n";

// Listens on a free loopback port and answers for as long as the process lives.
class AnswerServer {
 public:
  static AnswerServer& instance() {
    static AnswerServer server;
    return server;
  }
  std::uint16_t port() const { return port_; }

 private:
  AnswerServer() {
    listener_ = testing::listen_on_loopback(SOCK_NONBLOCK, 256, port_);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &ev);
    std::vector<std::string> pending(1024);  // partial queries by descriptor
    std::string out;
    char buf[16384];
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(ep, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_) {
          for (int c; (c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            if (static_cast<std::size_t>(c) >= pending.size()) pending.resize(c + 1);
            pending[c].clear();
            epoll_event cev{};
            cev.events = EPOLLIN;
            cev.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          }
          continue;
        }
        ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) {
          if (r < 0 && errno == EAGAIN) continue;
          ::close(fd);
          continue;
        }
        std::string& in = pending[fd];
        in.append(buf, static_cast<std::size_t>(r));
        out.clear();
        while (in.size() >= GET_X.size()) {
          in.erase(0, GET_X.size());
          out += ANSWER;
        }
        if (!out.empty()) ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
};

long voluntary_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

Packet packet() {
  return Packet(reinterpret_cast<const std::uint8_t*>(GET_X.data()), GET_X.size());
}

// Every benchmark thread drives a group of range(0) connections: one query in flight on
// each, a wait once none is idle. With range(0) == 1 that is a blocking round trip.
void BM_RoundTrips(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto group = ConnectionGroup::open("127.0.0.1", AnswerServer::instance().port(), size, false);
  if (!group) {
    state.SkipWithError(group.error().c_str());
    return;
  }
  std::int64_t answers = 0;
  const long switches_before = voluntary_switches();
  for (auto _ : state) {
    bool sent = true;
    while (sent && group->has_idle()) sent = group->send(packet()).has_value();
    if (!sent) {
      state.SkipWithError("send failed");
      break;
    }
    auto taken = group->collect(nullptr);
    if (!taken) {
      state.SkipWithError(taken.error().c_str());
      break;
    }
    answers += static_cast<std::int64_t>(*taken);
  }
  const long switches = voluntary_switches() - switches_before;
  while (group->in_flight() > 0 && group->collect(nullptr)) {
  }
  (void)group->close();
  state.SetItemsProcessed(answers);
  state.counters["wakeups_per_answer"] = benchmark::Counter(
      answers > 0 ? static_cast<double>(switches) / static_cast<double>(answers) : 0.0,
      benchmark::Counter::kAvgThreads);
}

// 8 connections: 8 threads of one connection each, 2 threads of 4, 1 thread of 8.
BENCHMARK(BM_RoundTrips)->Arg(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_RoundTrips)->Arg(4)->Threads(2)->UseRealTime();
BENCHMARK(BM_RoundTrips)->Arg(8)->Threads(1)->UseRealTime();
// 48 connections: 48 threads of one, 6 threads of 8.
BENCHMARK(BM_RoundTrips)->Arg(1)->Threads(48)->UseRealTime();
BENCHMARK(BM_RoundTrips)->Arg(8)->Threads(6)->UseRealTime();

}  // namespace
}  // namespace korbench

BENCHMARK_MAIN();
