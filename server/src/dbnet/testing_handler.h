#pragma once
// Tests: one connection handler on a socketpair, run on a thread of its own, while the test
// thread plays the client through blocking calls on `peer` (each bounded by a 10 s socket
// timeout). A fixture derives from it, prepares `db`, calls start() in SetUp and stop() in
// TearDown.

#include <unistd.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "dbnet/connection_handler.h"
#include "testing/socket_io.h"

namespace kord::dbnet::connection {

class HandlerOnSocketpair {
 public:
  using Socket = asio::local::stream_protocol::socket;
  using Handler = ConnectionHandler<Socket>;

  // Connects the pair and starts serving the server's end.
  void start() {
    Socket server_end(ctx);
    Socket client_end(ctx);
    asio::local::connect_pair(server_end, client_end);
    peer = client_end.release();
    kord::testing::bound_blocking_calls(peer);
    asio::co_spawn(ctx,
                   serve(limit, db, std::move(server_end), shutdown.subscribe(), completion,
                         blocking.get_executor(), promise),
                   asio::detached);
    runner = std::thread([this] { ctx.run(); });
  }

  // Closes the client's end and waits (at most 10 s) for the handler to end.
  void stop() {
    using namespace std::chrono_literals;
    if (peer >= 0) ::close(peer);
    peer = -1;
    if (runner.joinable()) {
      if (future.wait_for(10s) != std::future_status::ready) ctx.stop();
      runner.join();
    }
  }

  asio::io_context ctx{1};
  asio::thread_pool blocking{1};
  coredb::CoreDB db{std::make_shared<coredb::Coremap>()};
  std::shared_ptr<ConnectionLimit> limit = std::make_shared<ConnectionLimit>(ctx.get_executor(), 1);
  SignalSender shutdown = SignalSender::create(ctx.get_executor());
  SignalSender completion = SignalSender::create(ctx.get_executor());
  Terminator completion_receiver = completion.subscribe();
  std::promise<RunResult> promise;
  std::future<RunResult> future = promise.get_future();
  std::thread runner;
  int peer = -1;

 private:
  // Takes the permit the handler will own, serves the connection, and reports run's result.
  static asio::awaitable<void> serve(std::shared_ptr<ConnectionLimit> limit, coredb::CoreDB db,
                                     Socket socket, Terminator terminator, SignalSender completion,
                                     asio::any_io_executor blocking,
                                     std::promise<RunResult>& result) {
    if (!co_await limit->acquire()) throw std::runtime_error("no permit");
    auto handler = std::make_unique<Handler>(db, std::move(socket), limit, std::move(terminator),
                                             std::move(completion), std::move(blocking));
    auto outcome = co_await handler->run();
    handler.reset();
    result.set_value(std::move(outcome));
  }
};

}  // namespace kord::dbnet::connection
