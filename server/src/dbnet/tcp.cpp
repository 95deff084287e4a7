/*
 * Opens listening sockets, accepts plain TCP connections on the main context and hands each one to
 * a worker as a detached task. A connection's handler travels by unique_ptr: the accept loop
 * builds it, serve runs it, and when it ends by asking for another worker, move_to detaches the
 * descriptor and serve_moved picks it up there and calls serve again. A permit and, with the board
 * in use, a place on it are taken before the accept and given back if that fails. Teardown runs
 * through release_self, once accepting has ended.
 */
#include "dbnet/tcp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "dbnet/connection_handler.h"

namespace kord::dbnet::tcp {
namespace {

using Handler = connection::ConnectionHandler<asio::ip::tcp::socket>;

constexpr int BACKLOG = 1024;

// Carries `handler` to `worker`: its socket leaves this worker's reactor here and joins the
// other's there, with the buffers and the answer state unchanged.
void move_to(std::unique_ptr<Handler> handler, Runtime& runtime);

// The connection task of a plain connection: errors end this connection only. After a move
// the task continues as a new task on the other worker.
asio::awaitable<void> serve(std::unique_ptr<Handler> handler, Runtime& runtime) {
  try {
    auto result = co_await handler->run();
    if (!result) {
      log().error("Error: {}", result.error());
    } else if (handler->moving_to()) {
      move_to(std::move(handler), runtime);
    }
  } catch (const std::exception& e) {
    // The task is spawned detached, which discards an exception, so one not logged here would
    // vanish.
    log().error("Error: {}", e.what());
  }
}

// Joins the socket (descriptor `fd`) to the reactor of the worker this runs on, then serves.
asio::awaitable<void> serve_moved(std::unique_ptr<Handler> handler, int fd,
                                  asio::ip::tcp protocol, Runtime& runtime) {
  // This coroutine was spawned on the target worker, so its executor ties the new socket to that
  // worker's reactor.
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  error_code ec;
  socket.assign(protocol, fd, ec);
  // A failed assign leaves the descriptor without an owner, so it is closed by hand.
  if (ec) {
    ::close(fd);
    log().error("Error: {}", ec.message());
    co_return;
  }
  socket.non_blocking(true, ec);
  // Until this assignment the handler's stream is an empty socket still bound to the worker it
  // left.
  handler->connection().stream() = std::move(socket);
  co_await serve(std::move(handler), runtime);
}

void move_to(std::unique_ptr<Handler> handler, Runtime& runtime) {
  auto& stream = handler->connection().stream();
  error_code ec;
  // Read before the release, because afterwards the stream has no descriptor to ask, and assign
  // needs the protocol.
  auto protocol = stream.local_endpoint(ec).protocol();
  if (ec) return;  // the peer is gone: the handler's end closes the socket
  int fd = stream.release(ec);
  if (ec) return;
  // Copied out first: the spawn below moves the handler away, and the evaluation order of its
  // arguments is unspecified.
  auto target = *handler->moving_to();
  handler->prepare_move();  // still on the worker being left
  asio::co_spawn(runtime.worker(target),
                 serve_moved(std::move(handler), fd, protocol, runtime), asio::detached);
}

}  // namespace

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::dbnet::tcp");
  return logger;
}

asio::awaitable<bool> stop_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The receiver subscribes to the completion sender, so the sender must stay declared before it in
// the class.
BaseListener::BaseListener(coredb::CoreDB db_handle, Runtime& runtime,
                           asio::ip::tcp::acceptor listener,
                           std::shared_ptr<ConnectionLimit> connection_limit,
                           SignalSender shutdown_signal)
    : db_handle_(std::move(db_handle)),
      runtime_(&runtime),
      listener_(std::move(listener)),
      connection_limit_(std::move(connection_limit)),
      shutdown_signal_(std::move(shutdown_signal)),
      completion_sender_(SignalSender::create(runtime.main_context().get_executor())),
      completion_receiver_(completion_sender_.subscribe()) {}

std::expected<BaseListener, error_code> BaseListener::init(
    coredb::CoreDB db_handle, Runtime& runtime, const asio::ip::tcp::endpoint& endpoint,
    std::shared_ptr<ConnectionLimit> connection_limit, SignalSender shutdown_signal) {
  // Created by hand so that the descriptor is close-on-exec from the start.
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(error_code(errno, asio::error::get_system_category()));
  asio::ip::tcp::acceptor acceptor(runtime.main_context());
  error_code ec;
  // Once assign succeeds the acceptor owns the descriptor, and the later error returns close it
  // through its destructor.
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  // Address reuse has to be set before the bind to affect it. Each later step is skipped after an
  // error, so the first failure is the one returned.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(BACKLOG, ec);
  if (ec) return std::unexpected(ec);
  return BaseListener(std::move(db_handle), runtime, std::move(acceptor),
                      std::move(connection_limit), std::move(shutdown_signal));
}

// With port 0 asked for, this gives the port the system picked. The brackets keep an IPv6 address
// apart from the port, as in "[::1]:8080".
std::expected<std::string, error_code> BaseListener::local_address() const {
  error_code ec;
  auto endpoint = listener_.local_endpoint(ec);
  if (ec) return std::unexpected(ec);
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

asio::awaitable<bool> BaseListener::wait_for_client() {
  auto [ec] = co_await listener_.async_wait(asio::socket_base::wait_read, AS_RESULT);
  // Any other failure shows again in the accept, which has the back-off.
  co_return !(ec && co_await stop_requested());
}

// The accept loop must have ended before this runs, since it uses the shares and the database
// handle dropped here. The listener's own completion share goes before the wait; while it was
// held, the signal could not come and the wait would not end.
asio::awaitable<void> BaseListener::release_self() {
  shutdown_signal_.release();
  completion_sender_.release();
  co_await completion_receiver_.receive_signal();
  error_code ignored;
  listener_.close(ignored);
  connection_limit_.reset();
  db_handle_.reset();
}

asio::awaitable<void> Listener::run() {
  auto& base = base_;
  for (;;) {
    if (!co_await base.wait_for_client()) co_return;
    if (!co_await base.connection_limit()->acquire()) co_return;
    auto& runtime = base.runtime();
    const bool board = runtime.load_board_used();
    // The worker is chosen before the accept because the socket is created on that worker's
    // executor.
    auto index = board ? runtime.load_board().place(monotonic_ns()) : runtime.next_worker_index();
    auto worker = runtime.worker(index);
    auto accepted = co_await base.accept(worker, [](const error_code&) {});
    if (!accepted) {
      // Undoes the placement made above; a round-robin choice left nothing on the board to undo.
      if (board) runtime.load_board().left(index);
      base.connection_limit()->release();
      // A failure ends the loop only if it came from cancellation. After eight failures in a row,
      // with waits of 1 + 2 + ... + 64 = 127 seconds between them, the loop starts afresh with a
      // one-second back-off.
      if (co_await stop_requested()) co_return;
      continue;
    }
    error_code ignored;
    accepted->set_option(asio::ip::tcp::no_delay(true), ignored);
    auto handler = std::make_unique<Handler>(base.db_handle(), std::move(*accepted),
                                             base.connection_limit(), base.subscribe_shutdown(),
                                             base.completion_sender(),
                                             runtime.blocking_pool().get_executor());
    // Must precede the spawn: from then on the handler belongs to a task on the worker's thread.
    if (board) handler->allow_moves(runtime.load_board(), index);
    asio::co_spawn(worker, serve(std::move(handler), runtime), asio::detached);
  }
}

}  // namespace kord::dbnet::tcp
