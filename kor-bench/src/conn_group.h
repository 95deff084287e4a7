#pragma once
// The connections one benchmark worker thread keeps busy, and how a run's connections are
// spread over its worker threads.
//
// A thread per connection sleeps and wakes once for every answer: at tens of connections the
// wake-ups, not the round trips, bound the rate. A group lets one thread hold several
// connections, each with at most one query in flight, and collect every answer that has
// arrived with one wait (epoll), so a wake-up serves as many answers as are ready. A group of
// one connection needs no epoll: it waits in its blocking receive, one system call fewer.
//
// Ownership: a ConnectionGroup owns its connections and its epoll descriptor. Move-only; used
// by one thread at a time.

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "bench_connection.h"
#include "latency.h"

namespace korbench {

// How many worker threads drive `connections` connections on a machine of `cores` processors:
// one per connection up to half the processors (the other half is left to the server on the
// same host), never fewer than one.
std::size_t worker_threads(std::size_t connections, unsigned cores);

// The processors this process may run on (its affinity mask, so that a run pinned with taskset
// counts only those), at least 1.
unsigned available_processors();

// How many of `connections` the worker with `index` (0 <= index < threads) opens: as even a
// spread as can be, the first ones taking one more.
std::size_t connections_of(std::size_t index, std::size_t threads, std::size_t connections);

class ConnectionGroup {
 public:
  // Opens `count` (>= 1) connections to host:port. With `timed`, the time of every send is
  // kept so that collect can record each round trip's latency.
  static std::expected<ConnectionGroup, std::string> open(const std::string& host,
                                                          std::uint16_t port, std::size_t count,
                                                          bool timed);

  ConnectionGroup(ConnectionGroup&& other) noexcept;
  ConnectionGroup& operator=(ConnectionGroup&&) = delete;
  ConnectionGroup(const ConnectionGroup&) = delete;
  ConnectionGroup& operator=(const ConnectionGroup&) = delete;
  ~ConnectionGroup();

  std::size_t size() const { return conns_.size(); }
  bool has_idle() const { return !idle_.empty(); }
  std::size_t in_flight() const { return conns_.size() - idle_.size(); }

  // Writes the packet on an idle connection, which is busy from then on until its answer has
  // been collected. Precondition: has_idle().
  std::expected<void, std::string> send(Packet packet);

  // Waits until at least one busy connection has its whole answer, takes every answer that
  // is in by then, and returns how many were taken. With `latencies` (a timed group only),
  // each taken answer's round trip is recorded there. Precondition: in_flight() > 0.
  std::expected<std::size_t, std::string> collect(LatencyHistogram* latencies);

  // Shuts every connection down and closes it, and the epoll descriptor.
  std::expected<void, std::string> close();

 private:
  using Clock = std::chrono::steady_clock;
  ConnectionGroup(std::vector<BenchConnection> conns, int epoll_fd, bool timed);
  void answered(std::uint32_t index, Clock::time_point now, LatencyHistogram* latencies);

  std::vector<BenchConnection> conns_;
  std::vector<std::uint32_t> idle_;         // connections with no query in flight, as a stack
  std::vector<bool> busy_;                  // by connection
  std::vector<Clock::time_point> sent_at_;  // by connection; empty unless timed
  std::vector<epoll_event> events_;         // room for one event per connection
  int epoll_fd_ = -1;                       // -1 for a group of one
};

}  // namespace korbench
