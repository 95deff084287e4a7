#include "dbnet/tls.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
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

// The intermediate profile's cipher list, version 4. OpenSSL 3 leaves out the 3DES suites at
// its default security level on its own.
constexpr const char* INTERMEDIATE_CIPHERS =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:"
    "DHE-RSA-AES256-SHA256:DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:"
    "ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:"
    "AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA:!DSS";

std::unexpected<std::string> library_failure() { return std::unexpected(drain_library_errors()); }

// DHE parameters of the named group ffdhe2048, handed to the context.
bool use_ffdhe2048(SSL_CTX* ctx) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  if (!pctx) return false;
  EVP_PKEY* params = nullptr;
  char group[] = "ffdhe2048";
  OSSL_PARAM settings[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_PKEY_paramgen_init(pctx) == 1 && EVP_PKEY_CTX_set_params(pctx, settings) == 1 &&
            EVP_PKEY_paramgen(pctx, &params) == 1;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) return false;
  // On success the context owns the parameters.
  if (SSL_CTX_set0_tmp_dh_pkey(ctx, params) != 1) {
    EVP_PKEY_free(params);
    return false;
  }
  return true;
}

// Shared by the handshake's time bound and the task: whether the handshake is still running.
struct HandshakeState {
  bool running = true;
};

// Debug only: a refused client is the operator's question, never an error of the server.
void log_handshake_failure(Stream& stream, const error_code& ec) {
  if (!log().should_log(spdlog::level::debug)) return;
  error_code gone;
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
    auto state = std::make_shared<HandshakeState>();
    asio::steady_timer bound(co_await asio::this_coro::executor, HANDSHAKE_TIMEOUT);
    bound.async_wait([state, h = handler.get()](error_code ec) {
      // The handler outlives the handshake; after it, `running` is false and h is not used.
      if (!ec && state->running) h->cancel_wait();
    });
    handler->set_waiting(true);
    auto [ec] = co_await handler->idle_wait(
        [&](auto token) { return stream.async_handshake(Stream::server, std::move(token)); });
    handler->set_waiting(false);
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
    log().error("Error: {}", e.what());
  }
  // The context outlives the stream: the handler (and its TLS session) goes first.
  handler.reset();
  context.reset();
}

}  // namespace

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::dbnet::tls");
  return logger;
}

std::string drain_library_errors() {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char entry[256];
    ERR_error_string_n(code, entry, sizeof entry);
    if (!text.empty()) text += ", ";
    text += entry;
    if (data && *data && (flags & ERR_TXT_STRING)) {
      text += ":";
      text += data;
    }
  }
  if (text.empty()) text = "unknown TLS library error";
  return text;
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> build_server_context(
    const std::string& key_file, const std::string& chain_file,
    const std::optional<std::string>& client_ca_file) {
  ERR_clear_error();
  std::shared_ptr<asio::ssl::context> context;
  try {
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception&) {
    return library_failure();
  }
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION | SSL_OP_SINGLE_DH_USE |
                               SSL_OP_SINGLE_ECDH_USE | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_TLSv1_3);
  if (SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) return library_failure();
  if (SSL_CTX_set_cipher_list(ctx, INTERMEDIATE_CIPHERS) != 1) return library_failure();
  if (!use_ffdhe2048(ctx)) return library_failure();
  // Each refusal gets a line naming the file and the problem in words; the library's own text
  // follows in the start-up failure.
  if (SSL_CTX_use_certificate_chain_file(ctx, chain_file.c_str()) != 1) {
    log().error("{}", describe_refused_pem(PemRole::CertificateChain, chain_file));
    return library_failure();
  }
  // No passphrase can be asked for: without this a protected key would prompt on a terminal.
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The library compares the key with the chain's first certificate as it loads it.
    log().error("{}", library_reports_key_mismatch()
                          ? describe_key_mismatch(key_file, chain_file)
                          : describe_refused_pem(PemRole::PrivateKey, key_file));
    return library_failure();
  }
  // Without this check a key that does not match the chain is taken silently and every
  // handshake fails later.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    log().error("{}", describe_key_mismatch(key_file, chain_file));
    return library_failure();
  }
  if (client_ca_file) {
    auto loaded = load_client_authorities(ctx, *client_ca_file);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
  }
  return context;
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
    if (!co_await base.connection_limit()->acquire()) co_return;
    log().debug("Trying to accept a SSL connection");
    auto worker = base.runtime().next_worker();
    auto accepted = co_await base.accept(
        worker, [](const error_code&) { log().debug("Failed to establish a secure connection"); });
    if (!accepted) {
      base.connection_limit()->release();
      if (co_await tcp::stop_requested()) co_return;
      continue;
    }
    log().debug("Accepted an SSL/TLS connection");
    error_code ignored;
    accepted->set_option(asio::ip::tcp::no_delay(true), ignored);
    auto handler = std::make_unique<Handler>(
        base.db_handle(), Stream(std::move(*accepted), *acceptor_), base.connection_limit(),
        base.subscribe_shutdown(), base.completion_sender(),
        base.runtime().blocking_pool().get_executor());
    asio::co_spawn(worker, serve(std::move(handler), acceptor_), asio::detached);
  }
}

}  // namespace kord::dbnet::tls
