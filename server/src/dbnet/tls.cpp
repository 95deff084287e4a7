#include "dbnet/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/stream.hpp>

#include "dbnet/client_auth.h"
#include "dbnet/connection_handler.h"
#include "dbnet/net_stats.h"
#include "dbnet/pem_files.h"

namespace kord::dbnet::tls {
namespace {

using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
using Handler = connection::ConnectionHandler<Stream>;

// Shared by the handshake's time bound and the task: whether the handshake is still running.
struct HandshakeState {
  bool running = true;
};

// Debug only: a refused client is the operator's question, never an error of the server.
void log_handshake_failure(Stream& stream, const error_code& ec) {
  // Checked first so that a refused client costs no address lookup or formatting when debug
  // logging is off.
  if (!log().should_log(spdlog::level::debug)) return;
  error_code gone;
  // The peer may have disconnected already; the overload with an error code reports that instead
  // of throwing, and the placeholder text is kept.
  const auto peer = stream.lowest_layer().remote_endpoint(gone);
  std::string who = "a client that left";
  if (!gone) {
    const auto address = peer.address();
    who = address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), peer.port())
                          : fmt::format("{}:{}", address.to_string(), peer.port());
  }
  log().debug("TLS handshake with {} failed: {}", who,
              handshake_failure_reason(stream.native_handle(), ec));
}

// The task of one TLS connection: handshake (bounded), then the same handler as plain TCP.
asio::awaitable<void> serve(std::unique_ptr<Handler> handler,
                            std::shared_ptr<asio::ssl::context> context) {
  try {
    co_await handler->start_watch();
    auto& stream = handler->connection().stream();
    // Shared because the timer's completion can still be queued when this coroutine's frame is
    // gone; the handler must find a valid flag even then.
    auto state = std::make_shared<HandshakeState>();
    asio::steady_timer bound(co_await asio::this_coro::executor, HANDSHAKE_TIMEOUT);
    bound.async_wait([state, h = handler.get()](error_code ec) {
      // The handler outlives the handshake; after it, `running` is false and h is not used.
      if (!ec && state->running) h->cancel_wait();
    });
    handler->set_waiting(true);
    // The outcome arrives as an error code, not an exception, so a failed handshake takes the
    // counted branch below and not the catch.
    auto [ec] = co_await handler->idle_wait(
        [&](auto token) { return stream.async_handshake(Stream::server, std::move(token)); });
    handler->set_waiting(false);
    // Cleared before the cancel because a timer that has already expired still completes without
    // an error; only this flag then keeps it from cancelling a wait of the running handler.
    state->running = false;
    bound.cancel();
    if (ec) {  // not TLS, a refused certificate, a peer that left, the time bound, shutdown
      net_stats().tls_handshake_failures.fetch_add(1, std::memory_order_relaxed);
      log_handshake_failure(stream, ec);
      co_return;
    }
    log().debug("Connected to secure socket over TCP");
    log().debug("Spawned listener task");
    auto result = co_await handler->run();
    if (!result) log().error("Error: {}", result.error());
  } catch (const std::exception& e) {
    // The task is detached and nobody awaits its result, so the failure is logged here.
    log().error("Error: {}", e.what());
  }
  // The context outlives the stream: the handler (and its TLS session) goes first.
  handler.reset();
  context.reset();
}

}  // namespace

spdlog::logger& log() {
  // The logger is looked up once, on the first call; later calls reuse the reference.
  static spdlog::logger& logger = logging::get("kord::dbnet::tls");
  return logger;
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> build_server_context(
    const std::string& key_file, const std::string& chain_file,
    const std::optional<std::string>& client_ca_file) {
  std::string file_note;
  auto native = make_server_context(key_file, chain_file, client_ca_file, &file_note);
  if (!native) {
    // The line that names the file comes before the start-up failure with the library's text.
    if (!file_note.empty()) log().error("{}", file_note);
    return std::unexpected(std::move(native.error()));
  }
  try {
    // The runtime's context takes the native one over (and frees it).
    auto context = std::make_shared<asio::ssl::context>(native->get());
    native->release();
    return context;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<SslListener, std::string> new_pem_based_ssl_connection(
    const std::string& key_file, const std::string& chain_file,
    const std::optional<std::string>& client_ca_file, tcp::BaseListener base) {
  log().debug("New SSL/TLS connection registered");
  auto context = build_server_context(key_file, chain_file, client_ca_file);
  if (!context) return std::unexpected(std::move(context.error()));
  return SslListener(std::move(base), std::move(*context));
}

asio::awaitable<void> SslListener::run() {
  log().debug("Started secure server");
  auto& base = base_listener_;
  for (;;) {
    if (!co_await base.wait_for_client()) co_return;
    // The permit comes before the accept, so at the limit new clients stay in the kernel's
    // backlog. From here on the permit must be released or passed to a handler.
    if (!co_await base.connection_limit()->acquire()) co_return;
    log().debug("Trying to accept a SSL connection");
    // The socket is accepted for the same worker that will run the connection's task.
    auto worker = base.runtime().next_worker();
    auto accepted = co_await base.accept(
        worker, [](const error_code&) { log().debug("Failed to establish a secure connection"); });
    if (!accepted) {
      // No handler exists yet to own the permit, so the loop gives it back itself; otherwise each
      // failed accept would shrink the limit by one.
      base.connection_limit()->release();
      // Tells a shutdown from a passing accept error, after which the loop tries again.
      if (co_await tcp::stop_requested()) co_return;
      continue;
    }
    log().debug("Accepted an SSL/TLS connection");
    error_code ignored;
    // A failure is ignored because the connection works without the option, only with possible
    // delays for small writes.
    accepted->set_option(asio::ip::tcp::no_delay(true), ignored);
    auto handler = std::make_unique<Handler>(
        base.db_handle(), Stream(std::move(*accepted), *acceptor_), base.connection_limit(),
        base.subscribe_shutdown(), base.completion_sender(),
        base.runtime().blocking_pool().get_executor());
    // The context is passed as a second reference, so the task does not depend on the listener
    // keeping its own.
    asio::co_spawn(worker, serve(std::move(handler), acceptor_), asio::detached);
  }
}

}  // namespace kord::dbnet::tls
