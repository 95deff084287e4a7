#pragma once
// Endpoint: the HTTP listener of the metrics. `GET /metrics` is answered with every series
// (Content-Type "text/plain; version=0.0.4; charset=utf-8"); the health checks a proxy reads,
// `GET /primary`, `GET /replica` and `GET /health`, with 200 "OK" or 503 "Service Unavailable"
// as HealthChecks says; any other request with 404. Each connection gets one answer and is
// closed.
//
// A slow or hostile scraper cannot hold anything up: at most MAX_SCRAPERS connections are
// served at once (more are closed at once), each gets REQUEST_TIME_LIMIT for its whole request
// and answer, and a request header may not exceed MAX_REQUEST_BYTES. Everything runs on the
// runtime's main context and never waits for the database's clients or workers.
//
// Ownership and threads: created, run and stopped by start-up on the main context.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "coredb/coredb.h"
#include "dbnet/asio.h"
#include "dbnet/terminator.h"
#include "metrics/metrics.h"

namespace kord::metrics {

namespace asio = dbnet::asio;

inline constexpr std::size_t MAX_SCRAPERS = 4;
inline constexpr std::chrono::seconds REQUEST_TIME_LIMIT{5};
inline constexpr std::size_t MAX_REQUEST_BYTES = 8192;

// The answers of the health checks, asked at each request on the endpoint's thread; each must
// be quick and must not block (it reads state, nothing more). An empty one answers 503.
//   primary: this server is the primary and accepts writes;
//   replica: this server is a replica that follows the current primary and has its full copy;
//   health:  this server answers reads.
struct HealthChecks {
  std::function<bool()> primary;
  std::function<bool()> replica;
  std::function<bool()> health;
};

class Endpoint {
 public:
  // Binds `listen` on `executor`'s context and starts accepting; logs "Metrics served on:
  // http://ADDRESS/metrics". The error text names the address: "Failed to bind the metrics
  // endpoint to ADDRESS: REASON".
  static std::expected<std::unique_ptr<Endpoint>, std::string> start(
      const asio::any_io_executor& executor, const config::HostPort& listen, coredb::CoreDB db,
      HealthChecks health);

  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint();

  // Stops accepting, waits for the accept loop to end and gives up the database handle and the
  // health checks (connections being served finish on their own within their time limit; a
  // health check asked after this answers 503).
  asio::awaitable<void> stop();

  // What the accept loop and the connections being served share (defined in endpoint.cpp).
  struct State;

 private:
  explicit Endpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kord::metrics
