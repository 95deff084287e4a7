#pragma once
// BaseListener and Listener: a bound listening socket with what its connections need, and the
// plain TCP accept loop.
//
// The accept loops run on the runtime's main context; every accepted socket is created on a
// worker and its connection task runs there (a plain connection may later move, see
// LoadBoard). A listener takes one permit of the shared connection limit before each accept;
// the permit passes to the connection.
//
// Thread-safety: a listener is used by the main context only; what it shares with its
// connections (limit, signals, database handle) is thread-safe.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "coredb/coredb.h"
#include "dbnet/asio.h"
#include "dbnet/connection_limit.h"
#include "dbnet/runtime.h"
#include "dbnet/terminator.h"
#include "logging/log.h"

namespace kord::dbnet::tcp {

spdlog::logger& log();

class BaseListener {
 public:
  // Binds (address reuse on, close-on-exec, backlog 1024) and listens. The bind's OS error on
  // failure.
  static std::expected<BaseListener, error_code> init(
      coredb::CoreDB db_handle, Runtime& runtime, const asio::ip::tcp::endpoint& endpoint,
      std::shared_ptr<ConnectionLimit> connection_limit, SignalSender shutdown_signal);

  BaseListener(BaseListener&&) = default;
  BaseListener& operator=(BaseListener&&) = default;

  // The address actually bound ("a.b.c.d:port" or "[v6]:port"), or the error of reading it.
  std::expected<std::string, error_code> local_address() const;

  // Waits until a connection is waiting to be accepted; false when the wait was cancelled.
  // Listeners wait for this before they take a permit, so that with few permits left a
  // listener without clients does not hold one back from a listener that has some.
  asio::awaitable<bool> wait_for_client();

  // Accepts one connection into a socket on `worker`, retrying failures after 1, 2, 4 ... 64
  // seconds; the eighth failure in a row is returned. `on_failure` is called for each failure.
  // A cancelled wait (the loop being stopped) returns operation_aborted.
  template <typename OnFailure>
  asio::awaitable<std::expected<asio::ip::tcp::socket, error_code>> accept(
      const asio::any_io_executor& worker, OnFailure on_failure);

  // Gives up this listener's share of the shutdown signal.
  void release_shutdown_signal() { shutdown_signal_.release(); }
  // Completes when every connection accepted through this listener is gone (their sockets
  // closed), then closes the listening socket.
  asio::awaitable<void> release_self();

  const coredb::CoreDB& db_handle() const { return *db_handle_; }
  Runtime& runtime() const { return *runtime_; }
  const std::shared_ptr<ConnectionLimit>& connection_limit() const { return connection_limit_; }
  Terminator subscribe_shutdown() const { return shutdown_signal_.subscribe(); }
  const SignalSender& completion_sender() const { return completion_sender_; }

 private:
  BaseListener(coredb::CoreDB db_handle, Runtime& runtime, asio::ip::tcp::acceptor listener,
               std::shared_ptr<ConnectionLimit> connection_limit, SignalSender shutdown_signal);

  std::optional<coredb::CoreDB> db_handle_;  // dropped by release_self
  Runtime* runtime_;
  asio::ip::tcp::acceptor listener_;
  std::shared_ptr<ConnectionLimit> connection_limit_;
  SignalSender shutdown_signal_;
  SignalSender completion_sender_;
  Terminator completion_receiver_;
};

// True when the calling coroutine has been asked to stop (its wait was cancelled).
asio::awaitable<bool> stop_requested();

// The plain TCP listener.
//
// Its loop: wait for a client, take a permit, accept (with back-off), start the connection's
// task; a failed accept gives the permit back.
class Listener {
 public:
  explicit Listener(BaseListener base) : base_(std::move(base)) {}
  BaseListener& base() { return base_; }
  // The accept loop; returns only when cancelled.
  asio::awaitable<void> run();

 private:
  BaseListener base_;
};

template <typename OnFailure>
asio::awaitable<std::expected<asio::ip::tcp::socket, error_code>> BaseListener::accept(
    const asio::any_io_executor& worker, OnFailure on_failure) {
  std::uint64_t backoff = 1;
  for (;;) {
    asio::ip::tcp::socket socket(worker);
    auto [ec] = co_await listener_.async_accept(socket, AS_RESULT);
    if (!ec) co_return std::move(socket);
    if (co_await stop_requested()) co_return std::unexpected(asio::error::operation_aborted);
    on_failure(ec);
    if (backoff > 64) co_return std::unexpected(ec);
    asio::steady_timer timer(listener_.get_executor(), std::chrono::seconds(backoff));
    auto [wait_ec] = co_await timer.async_wait(AS_RESULT);
    if (wait_ec) co_return std::unexpected(asio::error::operation_aborted);
    backoff *= 2;
  }
}

}  // namespace kord::dbnet::tcp
