#pragma once
// The state of each benchmark worker thread, and the three worker functions built on it.
//
// A worker owns a group of connections (conn_group.h), one to a few of them, and keeps one
// packet in flight on each; answers are read whole (bench_connection.h) and discarded.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "bench_connection.h"
#include "conn_group.h"
#include "interrupt.h"
#include "latency.h"

namespace korbench {

// One worker's state: its connections and, with latencies wanted, the histogram of its round
// trips (made on the first one, so workers that never run a query hold none).
struct BenchWorker {
  ConnectionGroup conns;
  std::unique_ptr<LatencyHistogram> latencies;
  std::size_t answered = 0;  // round trips that were answered, told to the run control at exit
};

// How a pool's connections are spread over its threads: each worker's init takes the next
// index and opens connections_of(index) of them. One spread per pool (a copy of the init
// function shares it, so a cloned pool would continue the count: make each pool afresh).
struct ConnectionSpread {
  std::size_t threads;
  std::size_t connections;
  std::atomic<std::size_t> next{0};
  ConnectionSpread(std::size_t threads_, std::size_t connections_)
      : threads(threads_), connections(connections_) {}
  std::size_t take() {
    return connections_of(next.fetch_add(1, std::memory_order_relaxed) % threads, threads,
                          connections);
  }
};

// The worker functions given to every pool of the tool. `latencies` is null unless the run
// measures latencies; when set, every worker hands its histogram to it on exit.
struct WorkerInit {
  std::string host;
  std::uint16_t port;
  std::shared_ptr<LatencyCollector> latencies;
  std::shared_ptr<ConnectionSpread> spread;  // null: one connection per worker
  std::expected<BenchWorker, std::string> operator()() const {
    const std::size_t count = spread ? spread->take() : 1;
    auto conns = ConnectionGroup::open(host, port, count, latencies != nullptr);
    if (!conns) return std::unexpected(std::move(conns.error()));
    return BenchWorker{std::move(*conns), nullptr};
  }
};

// Each packet goes out on one of the worker's idle connections; the worker waits for answers
// only once none is idle, so it takes the next packet as soon as it has room for one and
// every answer it waits for is one it needs. A worker of one connection thus makes one
// blocking round trip per packet.
//
// With `control`, an interrupted run skips the packets still queued (see interrupt.h), and
// every worker tells the control how many of its round trips were answered when it ends.
struct WorkerLoop {
  std::shared_ptr<LatencyCollector> latencies;
  RunControl* control = nullptr;
  std::expected<void, std::string> operator()(BenchWorker& worker, Packet packet) const {
    if (control && control->skipping()) return {};
    if (latencies && !worker.latencies) worker.latencies = std::make_unique<LatencyHistogram>();
    auto sent = worker.conns.send(packet);
    if (!sent) return sent;
    if (worker.conns.has_idle()) return {};
    auto taken = worker.conns.collect(worker.latencies.get());
    if (!taken) return std::unexpected(std::move(taken.error()));
    worker.answered += *taken;
    return {};
  }
};

// Waits for the answers still due, then closes the connections.
struct WorkerExit {
  std::shared_ptr<LatencyCollector> latencies;
  RunControl* control = nullptr;
  std::expected<void, std::string> operator()(BenchWorker& worker) const {
    while (worker.conns.in_flight() > 0) {
      auto taken = worker.conns.collect(worker.latencies.get());
      if (!taken) return std::unexpected(std::move(taken.error()));
      worker.answered += *taken;
    }
    if (control) control->add_round_trips(worker.answered);
    if (latencies && worker.latencies) latencies->hand_over(*worker.latencies);
    return worker.conns.close();
  }
};

}  // namespace korbench
