#include "conn_group.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace korbench {

std::size_t worker_threads(std::size_t connections, unsigned cores) {
  const std::size_t cap = std::max<std::size_t>(1, cores / 2);
  return std::clamp<std::size_t>(connections, 1, cap);
}

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t connections_of(std::size_t index, std::size_t threads, std::size_t connections) {
  return connections / threads + (index < connections % threads ? 1 : 0);
}

std::expected<ConnectionGroup, std::string> ConnectionGroup::open(const std::string& host,
                                                                  std::uint16_t port,
                                                                  std::size_t count, bool timed) {
  std::vector<BenchConnection> conns;
  conns.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto conn = BenchConnection::open(host, port);
    if (!conn) return std::unexpected(std::move(conn.error()));
    conns.push_back(std::move(*conn));
  }
  int epoll_fd = -1;
  if (count > 1) {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return std::unexpected(std::string("epoll_create1: ") + std::strerror(errno));
    for (std::size_t i = 0; i < count; ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(i);
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, conns[i].native_handle(), &ev) < 0) {
        std::string text = std::string("epoll_ctl: ") + std::strerror(errno);
        ::close(epoll_fd);
        return std::unexpected(std::move(text));
      }
    }
  }
  return ConnectionGroup(std::move(conns), epoll_fd, timed);
}

ConnectionGroup::ConnectionGroup(std::vector<BenchConnection> conns, int epoll_fd, bool timed)
    : conns_(std::move(conns)),
      busy_(conns_.size(), false),
      events_(conns_.size()),
      epoll_fd_(epoll_fd) {
  idle_.reserve(conns_.size());
  // Reversed so that the first connection is the first one used.
  for (std::size_t i = conns_.size(); i-- > 0;) idle_.push_back(static_cast<std::uint32_t>(i));
  if (timed) sent_at_.resize(conns_.size());
}

ConnectionGroup::ConnectionGroup(ConnectionGroup&& other) noexcept
    : conns_(std::move(other.conns_)),
      idle_(std::move(other.idle_)),
      busy_(std::move(other.busy_)),
      sent_at_(std::move(other.sent_at_)),
      events_(std::move(other.events_)),
      epoll_fd_(std::exchange(other.epoll_fd_, -1)) {}

ConnectionGroup::~ConnectionGroup() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

std::expected<void, std::string> ConnectionGroup::send(Packet packet) {
  const std::uint32_t index = idle_.back();
  if (!sent_at_.empty()) sent_at_[index] = Clock::now();
  auto sent = conns_[index].send_packet(packet);
  if (!sent) return sent;
  idle_.pop_back();
  busy_[index] = true;
  return {};
}

void ConnectionGroup::answered(std::uint32_t index, Clock::time_point now,
                               LatencyHistogram* latencies) {
  busy_[index] = false;
  idle_.push_back(index);
  if (latencies && !sent_at_.empty()) {
    latencies->record(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_at_[index]).count()));
  }
}

std::expected<std::size_t, std::string> ConnectionGroup::collect(LatencyHistogram* latencies) {
  if (epoll_fd_ < 0) {
    auto taken = conns_[0].take_answer(true);
    if (!taken) return std::unexpected(std::move(taken.error()));
    answered(0, latencies ? Clock::now() : Clock::time_point{}, latencies);
    return 1;
  }
  for (;;) {
    const int ready = ::epoll_wait(epoll_fd_, events_.data(), static_cast<int>(events_.size()), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("epoll_wait: ") + std::strerror(errno));
    }
    const Clock::time_point now = latencies ? Clock::now() : Clock::time_point{};
    std::size_t taken_count = 0;
    for (int i = 0; i < ready; ++i) {
      const std::uint32_t index = events_[static_cast<std::size_t>(i)].data.u32;
      // An idle connection is read too: a server that closed it, or sent what no query asked
      // for, would otherwise be reported ready again at every wait.
      auto taken = conns_[index].take_answer(false);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (*taken && busy_[index]) {
        answered(index, now, latencies);
        ++taken_count;
      }
    }
    // None yet when only part of an answer arrived, or only unasked bytes: wait again.
    if (taken_count > 0) return taken_count;
  }
}

std::expected<void, std::string> ConnectionGroup::close() {
  for (BenchConnection& conn : conns_) {
    auto closed = conn.close();
    if (!closed) return closed;
  }
  if (epoll_fd_ >= 0) {
    ::close(epoll_fd_);
    epoll_fd_ = -1;
  }
  return {};
}

}  // namespace korbench
