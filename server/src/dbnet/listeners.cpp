/*
 * Turns the port settings into bound listeners and runs them from start-up to shutdown. connect
 * picks the plain, TLS or paired setup, binds each socket through one Binder and returns a
 * MultiListener or the text of the first error. From there the order of calls matters: run_server
 * spawns the accept loops, stop_accepting cancels them and waits for their end, and
 * finish_with_termsig gives up the listeners' shares of the shutdown signal and waits for the
 * connections to go.
 */
#include "dbnet/listeners.h"

#include <variant>

#include <fmt/format.h>

#include "dbnet/plain_port_warnings.h"
#include "dbnet/tracked_task.h"

namespace kord::dbnet {
namespace {

spdlog::logger& log() {
  // The static reference makes the lookup by name happen on the first call only.
  static spdlog::logger& logger = logging::get("kord::dbnet");
  return logger;
}

asio::ip::address to_address(const config::HostAddr& host) {
  const auto& bytes = host.bytes();
  if (host.family() == config::HostAddr::Family::V4) {
    // An IPv4 address uses just the first four bytes; for IPv6 the whole array is copied.
    return asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  asio::ip::address_v6::bytes_type v6{};
  std::copy(bytes.begin(), bytes.end(), v6.begin());
  return asio::ip::address_v6(v6);
}

// "127.0.0.1:2003", "[::1]:2003".
std::string shown(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// The pieces every listener is built from.
struct Binder {
  const coredb::CoreDB& db_handle;
  Runtime& runtime;
  // Both listeners of a pair get this same limit, so maxcon bounds plain and TLS connections
  // together, not each port alone.
  std::shared_ptr<ConnectionLimit> limit;
  const SignalSender& shutdown_signal;

  std::expected<tcp::BaseListener, std::string> bind(const config::HostAddr& host,
                                                      std::uint16_t port,
                                                      std::string_view failure) const {
    const asio::ip::tcp::endpoint endpoint{to_address(host), port};
    auto base = tcp::BaseListener::init(db_handle, runtime, endpoint, limit, shutdown_signal);
    if (!base) {
      // The returned text is the fixed one, which does not say where; this line does.
      log().error("Could not listen on {}: {}", shown(endpoint), base.error().message());
      return std::unexpected(fmt::format("{}{}", failure, base.error().message()));
    }
    return std::move(*base);
  }
};

constexpr std::string_view PLAIN_BIND_FAILURE = "Failed to bind to TCP port with error: ";
constexpr std::string_view SECURE_BIND_FAILURE = "Failed to initialize secure port with error: ";
// Used when the TLS setup from the key, chain and client CA fails; the port itself is already
// bound by then.
constexpr std::string_view SECURE_SETUP_FAILURE = "Couldn't bind to secure port: ";

std::expected<std::string, std::string> address_of(const tcp::BaseListener& base) {
  auto address = base.local_address();
  if (!address) return std::unexpected(fmt::format("Failed to get bind address: {}", address.error().message()));
  return std::move(*address);
}

// Takes the base by value because the TLS listener takes it over; callers reach it afterwards
// through base() of the result.
std::expected<tls::SslListener, std::string> secure_listener(const config::SslOpts& ssl,
                                                             tcp::BaseListener base) {
  auto listener =
      tls::new_pem_based_ssl_connection(ssl.key, ssl.chain, ssl.clientca, std::move(base));
  if (!listener) return std::unexpected(fmt::format("{}{}", SECURE_SETUP_FAILURE, listener.error()));
  return std::move(*listener);
}

void warn_about_plain_port(const config::HostAddr& host, std::string_view plain_address,
                           bool tls_checks_clients) {
  for (const auto& warning :
       plain_port_warnings(to_address(host), plain_address, tls_checks_clients)) {
    log().warn("{}", warning);
  }
}

}  // namespace

void MultiListener::run_server() {
  auto start = [this](asio::awaitable<void> loop, Runtime& runtime) {
    auto accept_loop = std::make_unique<AcceptLoop>();
    accept_loop->ended = spawn_tracked(runtime.main_context().get_executor(), std::move(loop),
                                       accept_loop->stop.slot());
    loops_.push_back(std::move(accept_loop));
  };
  if (plain_) start(plain_->run(), plain_->base().runtime());
  if (secure_) start(secure_->run(), secure_->base().runtime());
}

asio::awaitable<void> MultiListener::stop_accepting() {
  // Both loops are told to stop before either is awaited, so the second does not go on accepting
  // while the first winds down.
  for (auto& loop : loops_) loop->stop.emit(asio::cancellation_type::terminal);
  for (auto& loop : loops_) co_await loop->ended->receive_signal();
}

asio::awaitable<void> MultiListener::finish_with_termsig() {
  // Both shares go before the first wait. Awaiting the plain listener while the TLS one still held
  // its share would mean waiting for connections that had not yet been given the signal.
  if (plain_) plain_->base().release_shutdown_signal();
  if (secure_) secure_->base().release_shutdown_signal();
  if (plain_) co_await plain_->base().release_self();
  if (secure_) {
    co_await secure_->base().release_self();
    // Comes after release_self, when no connection of the TLS listener is left that could need the
    // context.
    secure_->release_context();
  }
}

std::expected<MultiListener, std::string> connect(const config::PortConfig& ports,
                                                  std::uint64_t maxcon,
                                                  const coredb::CoreDB& db_handle,
                                                  const SignalSender& shutdown_signal,
                                                  Runtime& runtime) {
  // Binder keeps references to connect's arguments, so it is used only within this call; the limit
  // is a shared pointer that is passed on to the listeners.
  Binder binder{db_handle, runtime,
                std::make_shared<ConnectionLimit>(runtime.main_context().get_executor(), maxcon),
                shutdown_signal};
  return std::visit(
      [&](const auto& cfg) -> std::expected<MultiListener, std::string> {
        using Cfg = std::decay_t<decltype(cfg)>;
        if constexpr (std::is_same_v<Cfg, config::InsecureOnly>) {
          auto base = binder.bind(cfg.host, cfg.port, PLAIN_BIND_FAILURE);
          if (!base) return std::unexpected(base.error());
          auto address = address_of(*base);
          if (!address) return std::unexpected(address.error());
          log().info("Server started on: tarvex://{}", *address);
          // This setup has no TLS port, hence no client certificate checks for the warnings to
          // consider.
          warn_about_plain_port(cfg.host, *address, false);
          return MultiListener(tcp::Listener(std::move(*base)), std::nullopt);
        } else if constexpr (std::is_same_v<Cfg, config::SecureOnly>) {
          auto base = binder.bind(cfg.host, cfg.ssl.port, SECURE_BIND_FAILURE);
          if (!base) return std::unexpected(base.error());
          auto secure = secure_listener(cfg.ssl, std::move(*base));
          if (!secure) return std::unexpected(secure.error());
          // The base was moved into the TLS listener above, so the address has to be read from
          // there.
          auto address = address_of(secure->base());
          if (!address) return std::unexpected(address.error());
          log().info("Server started on: tarvex-secure://{}", *address);
          return MultiListener(std::nullopt, std::move(*secure));
        } else {
          auto plain = binder.bind(cfg.host, cfg.port, PLAIN_BIND_FAILURE);
          if (!plain) return std::unexpected(plain.error());
          // Both ports are bound before the TLS setup starts, so a port that is already taken is
          // reported ahead of a bad key or chain.
          auto tls_base = binder.bind(cfg.host, cfg.ssl.port, SECURE_BIND_FAILURE);
          if (!tls_base) return std::unexpected(tls_base.error());
          auto plain_address = address_of(*plain);
          if (!plain_address) return std::unexpected(plain_address.error());
          auto secure = secure_listener(cfg.ssl, std::move(*tls_base));
          if (!secure) return std::unexpected(secure.error());
          auto secure_address = address_of(secure->base());
          if (!secure_address) return std::unexpected(secure_address.error());
          // Logged once both listeners are ready, so a failure in the TLS half leaves no line
          // saying that the plain one started.
          log().info("Server started on: tarvex://{} and tarvex-secure://{}", *plain_address,
                     *secure_address);
          // The flag is true when a client CA is configured, that is, when the TLS port checks its
          // clients.
          warn_about_plain_port(cfg.host, *plain_address, cfg.ssl.clientca.has_value());
          return MultiListener(tcp::Listener(std::move(*plain)), std::move(*secure));
        }
      },
      ports);
}

}  // namespace kord::dbnet
