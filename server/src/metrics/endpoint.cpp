/*
 * Serves the metrics and the health checks over HTTP with coroutines on one executor. start()
 * binds the listener and spawns the accept loop, which spawns one detached coroutine per
 * connection; that one reads a single request, has it answered and closes. All of them share one
 * State through shared_ptr, so a connection still being served keeps it alive after the Endpoint
 * is gone. stop() ends the loop first and only then gives up the database handle and the checks.
 */
#include "metrics/endpoint.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "dbnet/tracked_task.h"
#include "logging/log.h"

namespace kord::metrics {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using dbnet::AS_RESULT;
using dbnet::error_code;
using asio::ip::tcp;

constexpr std::string_view CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::metrics");
  return logger;
}

std::string address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

// Accessed without locks: the loop and the connections run on the acceptor's executor, which must
// therefore not run them in parallel.
struct Endpoint::State {
  State(tcp::acceptor a, coredb::CoreDB db, HealthChecks h)
      : acceptor(std::move(a)), metrics(std::move(db)), health(std::move(h)) {}
  tcp::acceptor acceptor;
  Metrics metrics;
  HealthChecks health;
  std::size_t serving = 0;
  asio::cancellation_signal stop_accepting;
  // Empty until start() has spawned the loop, because the loop itself needs a finished State;
  // stop() relies on it being set.
  std::optional<dbnet::Terminator> accept_ended;
};

namespace {

// The health check a path names; null for any other path.
const std::function<bool()>* health_check(const HealthChecks& health, std::string_view target) {
  if (target == "/primary") return &health.primary;
  if (target == "/replica") return &health.replica;
  if (target == "/health") return &health.health;
  return nullptr;
}

// Metrics comes in separately because a scrape changes it, while the state is const here. Targets
// are compared whole, so "/metrics?x=1" gets 404, as does any method but GET, HEAD included.
void answer(const Endpoint::State& state, const http::request<http::empty_body>& request,
            Metrics& metrics, http::response<http::string_body>& response) {
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  if (request.method() != http::verb::get) {
    response.result(http::status::not_found);
    response.body() = "Not Found\n";
    return;
  }
  if (request.target() == "/metrics") {
    response.result(http::status::ok);
    response.set(http::field::content_type, CONTENT_TYPE);
    response.body() = metrics.scrape();
    return;
  }
  const auto* check = health_check(state.health, request.target());
  if (check == nullptr) {
    response.result(http::status::not_found);
    response.body() = "Not Found\n";
    return;
  }
  // The function itself is tested first, since calling an empty std::function throws; stop()
  // leaves all three empty.
  const bool ok = *check && (*check)();
  response.result(ok ? http::status::ok : http::status::service_unavailable);
  response.body() = ok ? "OK\n" : "Service Unavailable\n";
}

// One request and its answer, within the time limit; then the connection is closed.
asio::awaitable<void> serve(std::shared_ptr<Endpoint::State> state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Set once, so reading and writing share a single deadline rather than getting one each.
  stream.expires_after(REQUEST_TIME_LIMIT);
  beast::flat_buffer buffer(MAX_REQUEST_BYTES);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(MAX_REQUEST_BYTES);
  auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, AS_RESULT);
  // A timeout, an oversized header or a request with a body fails the read, and the connection
  // closes without an answer.
  if (!read_ec) {
    const auto& request = parser.get();
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(false);
    answer(*state, request, state->metrics, response);
    // Sets Content-Length from the body, so it has to follow answer().
    response.prepare_payload();
    // A failed write leaves nothing to do but close.
    co_await http::async_write(stream, response, AS_RESULT);
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  --state->serving;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(AS_RESULT);
    if (ec) {
      // Both the cancellation from stop() and the closing of the acceptor in the destructor end a
      // pending accept this way.
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // a connection that failed before it was accepted
    }
    if (state->serving >= MAX_SCRAPERS) continue;  // closed at once, as `socket` goes
    // Counted before the spawn, so that the next accept sees this connection even if its coroutine
    // has not run yet.
    ++state->serving;
    asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)),
                   asio::detached);
  }
}

}  // namespace

std::expected<std::unique_ptr<Endpoint>, std::string> Endpoint::start(
    const asio::any_io_executor& executor, const config::HostPort& listen, coredb::CoreDB db,
    HealthChecks health) {
  const auto host = listen.host.to_string();
  const auto shown = listen.host.family() == config::HostAddr::Family::V6
                         ? fmt::format("[{}]:{}", host, listen.port)
                         : fmt::format("{}:{}", host, listen.port);
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(address, listen.port);
  // Each step runs only if the ones before it succeeded, so ec keeps the first error for the
  // single message below.
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to bind the metrics endpoint to {}: {}", shown, ec.message()));
  }
  // Asks the socket for its address, because with port 0 the system picks the port; if that fails,
  // the log line shows the configured address instead.
  auto bound = address_text(acceptor.local_endpoint(ec));
  auto state = std::make_shared<State>(std::move(acceptor), std::move(db), std::move(health));
  state->accept_ended = dbnet::spawn_tracked(executor, accept_loop(state),
                                             state->stop_accepting.slot());
  log().info("Metrics served on: http://{}/metrics", ec ? shown : bound);
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(state)));
}

asio::awaitable<void> Endpoint::stop() {
  state_->stop_accepting.emit(asio::cancellation_type::terminal);
  // The loop uses the acceptor, so it must have ended before the acceptor is closed.
  co_await state_->accept_ended->receive_signal();
  error_code ignored;
  state_->acceptor.close(ignored);
  state_->metrics.drop_database();
  state_->health = {};  // the checks may hold database handles too
}

Endpoint::~Endpoint() {
  // A start-up that fails after start() ends here without stop(): the handle must go anyway.
  state_->metrics.drop_database();
  // After stop() these steps find nothing left to do. Without it, closing the acceptor aborts the
  // pending accept, and the loop returns and releases its share of the State.
  state_->health = {};
  error_code ignored;
  state_->acceptor.close(ignored);
}

}  // namespace kord::metrics
