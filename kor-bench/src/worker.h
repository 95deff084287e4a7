#pragma once
// The connection each benchmark worker thread owns, and the three worker functions built on it.
//
// A worker writes one ready-made query packet, then reads until one whole response packet has
// arrived (found by its framing, see framer.h) and discards it. Reading the whole answer, not
// just whatever the first receive returns, keeps the worker in step with the server: a large
// answer can never be mistaken for the next one, and unread answers can never pile up until
// both sides block on full socket buffers.
//
// Ownership: a BenchConnection owns the client library's blocking connection (whose socket it
// writes the prepared packets to directly, past the library's query encoding) and its own
// receive buffer, which is reused for every answer. Move-only; used by one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framer.h"
#include "interrupt.h"
#include "korclient/blocking_connection.h"
#include "latency.h"

namespace korbench {

// A view of one ready-made query packet; the bytes belong to the run's packet list.
using Packet = std::span<const std::uint8_t>;

class BenchConnection {
 public:
  // Resolves `host` and tries each address in turn. The error text names the address.
  static std::expected<BenchConnection, std::string> open(const std::string& host,
                                                          std::uint16_t port);

  BenchConnection(BenchConnection&& other) noexcept = default;
  BenchConnection& operator=(BenchConnection&&) = delete;
  BenchConnection(const BenchConnection&) = delete;
  BenchConnection& operator=(const BenchConnection&) = delete;
  ~BenchConnection() = default;

  // Writes the whole packet, then receives until one whole response packet is in; the answer
  // itself is not looked at. Errors: the OS text of a failed send or receive, "connection
  // reset" when the server closed the connection, or a framing complaint.
  std::expected<void, std::string> round_trip(Packet packet);

  // Shuts the socket down in both directions and closes it.
  std::expected<void, std::string> close();

 private:
  BenchConnection(korclient::blocking::Connection conn, std::string address);
  std::string failure(const char* what, int err) const;
  int fd() const { return conn_->native_handle(); }

  std::optional<korclient::blocking::Connection> conn_;  // empty once closed
  std::string address_;                                  // host:port, for messages
  std::vector<char> buffer_;  // received bytes; grows only for answers above 1024 bytes
  std::size_t filled_ = 0;
  // Its place in the answer at the buffer's front, so that an answer arriving in many pieces
  // is walked once. It holds offsets only, so the buffer may grow under it.
  ResponseFramer framer_;
};

// One worker's state: its connection and, with latencies wanted, the histogram of its round
// trips (made on the first one, so workers that never run a query hold none).
struct BenchWorker {
  BenchConnection conn;
  std::unique_ptr<LatencyHistogram> latencies;
  std::size_t answered = 0;  // round trips that were answered, told to the run control at exit
};

// The worker functions given to every pool of the tool. `latencies` is null unless the run
// measures latencies; when set, every worker hands its histogram to it on exit.
struct WorkerInit {
  std::string host;
  std::uint16_t port;
  std::shared_ptr<LatencyCollector> latencies;
  std::expected<BenchWorker, std::string> operator()() const {
    auto conn = BenchConnection::open(host, port);
    if (!conn) return std::unexpected(std::move(conn.error()));
    return BenchWorker{std::move(*conn), nullptr};
  }
};

// With `control`, an interrupted run skips the packets still queued (see interrupt.h), and
// every worker tells the control how many of its round trips were answered when it ends.
struct WorkerLoop {
  std::shared_ptr<LatencyCollector> latencies;
  RunControl* control = nullptr;
  std::expected<void, std::string> operator()(BenchWorker& worker, Packet packet) const {
    if (control && control->skipping()) return {};
    if (!latencies) return counted(worker, worker.conn.round_trip(packet));
    auto start = std::chrono::steady_clock::now();
    auto done = counted(worker, worker.conn.round_trip(packet));
    auto took = std::chrono::steady_clock::now() - start;
    if (!worker.latencies) worker.latencies = std::make_unique<LatencyHistogram>();
    worker.latencies->record(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    return done;
  }
  static std::expected<void, std::string> counted(BenchWorker& worker,
                                                  std::expected<void, std::string> done) {
    if (done) ++worker.answered;
    return done;
  }
};

struct WorkerExit {
  std::shared_ptr<LatencyCollector> latencies;
  RunControl* control = nullptr;
  std::expected<void, std::string> operator()(BenchWorker& worker) const {
    if (control) control->add_round_trips(worker.answered);
    if (latencies && worker.latencies) latencies->hand_over(*worker.latencies);
    return worker.conn.close();
  }
};

}  // namespace korbench
