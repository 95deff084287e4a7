#pragma once
// Endpoint: the HTTP listener of the metrics. `GET /metrics` is answered with every series
// (Content-Type "text/plain; version=0.0.4; charset=utf-8"); any other request with 404.
// Each connection gets one answer and is closed.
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

class Endpoint {
 public:
  // Binds `listen` on `executor`'s context and starts accepting; logs "Metrics served on:
  // http://ADDRESS/metrics". The error text names the address: "Failed to bind the metrics
  // endpoint to ADDRESS: REASON".
  static std::expected<std::unique_ptr<Endpoint>, std::string> start(
      const asio::any_io_executor& executor, const config::HostPort& listen, coredb::CoreDB db);

  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint();

  // Stops accepting, waits for the accept loop to end and gives up the database handle
  // (connections being served finish on their own within their time limit).
  asio::awaitable<void> stop();

  // What the accept loop and the connections being served share (defined in endpoint.cpp).
  struct State;

 private:
  explicit Endpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kord::metrics
