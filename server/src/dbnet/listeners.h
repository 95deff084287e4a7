#pragma once
// MultiListener: the listeners the server runs (plain, TLS, or both on one address), built by
// `connect` from the port settings, run by start-up until a termination signal, then drained.
//
// Thread-safety: used by start-up's task on the runtime's main context only.

#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "coredb/coredb.h"
#include "dbnet/runtime.h"
#include "dbnet/tcp.h"
#include "dbnet/terminator.h"
#include "dbnet/tls.h"

namespace kord::dbnet {

class MultiListener {
 public:
  MultiListener(std::optional<tcp::Listener> plain, std::optional<tls::SslListener> secure)
      : plain_(std::move(plain)), secure_(std::move(secure)) {}
  MultiListener(MultiListener&&) = default;

  // Starts the accept loops (both, for the pair) as tasks on the main context. They never
  // end by themselves. Call once.
  void run_server();

  // Stops the accept loops and waits until they have returned: nothing more is accepted, but
  // the sockets stay bound. Call once, after run_server.
  asio::awaitable<void> stop_accepting();

  // After start-up has released its own share of the shutdown signal: releases the listeners'
  // shares (which gives the signal to every connection and service), waits until every
  // connection of each listener, the plain one first, is gone, then drops the TLS context.
  asio::awaitable<void> finish_with_termsig();

 private:
  // One running accept loop: its stop signal and the receiver that learns its end. Kept at a
  // stable address, since the loop's cancellation slot lives in `stop`.
  struct AcceptLoop {
    asio::cancellation_signal stop;
    std::optional<Terminator> ended;
  };

  std::optional<tcp::Listener> plain_;
  std::optional<tls::SslListener> secure_;
  std::vector<std::unique_ptr<AcceptLoop>> loops_;
};

// Creates the connection limit with `maxcon` permits and binds the listeners of `ports`, each
// with a share of `shutdown_signal`; logs the "Server started on: ..." line with the
// addresses actually bound. Errors are the start-up texts: "Failed to bind to TCP port with
// error: ...", "Failed to initialize secure port with error: ...", "Couldn't bind to secure
// port: ...", "Failed to get bind address: ...". Whatever was bound is closed again on error.
std::expected<MultiListener, std::string> connect(const config::PortConfig& ports,
                                                  std::uint64_t maxcon,
                                                  const coredb::CoreDB& db_handle,
                                                  const SignalSender& shutdown_signal,
                                                  Runtime& runtime);

}  // namespace kord::dbnet
