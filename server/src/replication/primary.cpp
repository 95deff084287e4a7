/*
 * Accepts replica connections on one listener thread and serves each accepted one on a thread of
 * its own. A connection becomes an entry in senders_, passes open_channel() and then runs its
 * session in serve(); the listener joins and removes finished entries before it takes the next
 * connection. One eventfd, stop_, ends the waits of the listener, the handshakes and the sessions,
 * so stop() needs no other signal.
 */
#include "replication/primary.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.h"
#include "replication/plain_link_warnings.h"
#include "replication/sender.h"
#include "replication/stats.h"

namespace kord::replication {
namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::replication");
  return logger;
}

// Each connection has a thread: without a bound, a flood of connections (that need not even
// say hello) would take threads and memory until the server could start no more.
constexpr std::size_t MAX_CONNECTIONS = 64;
// Refusals are counted and logged at most this often, so that a flood does not flood the log.
constexpr auto REFUSAL_LOG_EVERY = std::chrono::seconds(1);

}  // namespace

Primary::Primary(coredb::CoreDB db, std::shared_ptr<Backlog> backlog, SyncTracker* tracker,
                 std::shared_ptr<SSL_CTX> tls)
    : db_(std::move(db)), backlog_(std::move(backlog)), tracker_(tracker), tls_(std::move(tls)) {}

std::unique_ptr<Primary> Primary::start(const config::HostPort& listen, coredb::CoreDB db,
                                        std::shared_ptr<Backlog> backlog, SyncTracker* tracker,
                                        std::string& error, std::shared_ptr<SSL_CTX> tls) {
  // From here on an early return destroys `p`, whose destructor runs stop(); that is why stop()
  // copes with an unset stop_ and a listener thread that never started.
  std::unique_ptr<Primary> p(
      new Primary(std::move(db), std::move(backlog), tracker, std::move(tls)));
  auto stop = link::make_eventfd();
  if (!stop) {
    error = "Failed to start the replication listener: " + stop.error();
    return nullptr;
  }
  p->stop_ = std::move(*stop);
  auto fd = link::listen_on(listen, p->port_);
  if (!fd) {
    error = "Failed to bind the replication listener to " + link::address_text(listen) + ": " +
            fd.error();
    return nullptr;
  }
  p->listener_ = std::move(*fd);
  // Log lines name the port the listener got, which may differ from the one asked for.
  const config::HostPort bound{listen.host, p->port_};
  log().info("Replication listener started on {}", link::address_text(bound));
  if (p->tls_) {
    log().info("The replication listener takes TLS only: every replica must present a "
               "certificate from the client CA");
  }
  if (auto warning = plain_listener_warning(bound, p->tls_ != nullptr)) log().warn("{}", *warning);
  // Started last, once the fields the thread reads are set. The raw pointer stays valid because
  // the destructor joins the thread before the object goes.
  p->listener_thread_ = std::thread([raw = p.get()] { raw->run_listener(); });
  return p;
}

Primary::~Primary() { stop(); }

void Primary::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (stop_) link::wake(stop_.get());
  // The order matters: senders_ belongs to the listener thread until this join, and the database
  // handle may go only after reap(true) has joined the senders that use it.
  if (listener_thread_.joinable()) listener_thread_.join();
  reap(true);
  db_.reset();
}

void Primary::reap(bool all) {
  for (auto it = senders_.begin(); it != senders_.end();) {
    // The acquire pairs with the release in run_sender(). With `all` false, running senders are
    // skipped, so the listener does not wait for a live session.
    if (all || it->finished.load(std::memory_order_acquire)) {
      if (it->thread.joinable()) it->thread.join();
      it = senders_.erase(it);
    } else {
      ++it;
    }
  }
}

void Primary::run_listener() {
  for (;;) {
    std::string peer;
    auto got = link::accept_one(listener_.get(), stop_.get(), peer);
    if (!got) {
      log().error("The replication listener stopped: {}", got.error());
      return;
    }
    if (!*got) return;  // stop()
    // Reaping first frees the slots of ended connections, so that they do not count towards the
    // limit below.
    reap(false);
    if (senders_.size() >= MAX_CONNECTIONS) {
      refuse(peer, fmt::format("{} replication connections are open already", MAX_CONNECTIONS));
      continue;  // the connection closes here
    }
    // A list keeps `s` at its address while other entries come and go, which the sender's thread
    // relies on. Socket and peer are set before that thread starts.
    Sender& s = senders_.emplace_back();
    s.sock = std::move(**got);
    s.peer = std::move(peer);
    try {
      s.thread = std::thread([this, &s] { run_sender(s); });
    } catch (const std::system_error& e) {
      refuse(s.peer, std::string("no thread for it (") + e.what() + ")");
      // The entry has no thread to join; dropping it closes the socket.
      senders_.pop_back();
    }
  }
}

void Primary::refuse(const std::string& peer, const std::string& why) {
  ++refused_;
  const auto now = std::chrono::steady_clock::now();
  // Example: a refusal at 0 s is logged as 1; five more within the next second are just counted;
  // one at 1.2 s logs 6 and names its own peer and reason.
  if (refused_logged_at_ && now - *refused_logged_at_ < REFUSAL_LOG_EVERY) return;
  refused_logged_at_ = now;
  log().warn("Refused {} replication connection(s), the last from {}: {}", refused_, peer, why);
  refused_ = 0;
}

void Primary::run_sender(Sender& s) {
  if (auto channel = open_channel(s)) serve(s, *channel);
  // The channel, and its socket, are closed by now.
  s.finished.store(true, std::memory_order_release);
}

std::optional<link::Channel> Primary::open_channel(Sender& s) {
  if (!tls_) return link::Channel(std::move(s.sock));
  auto secured =
      link::Channel::accept_tls(std::move(s.sock), tls_.get(), link::HANDSHAKE_TIMEOUT, stop_.get());
  if (secured) return std::move(*secured);
  // A handshake cut short by stop() is no failure of the peer, so it gets no warning.
  if (secured.error() != "stopped") {
    log().warn("Refused the replication connection from {}: the TLS handshake failed: {}", s.peer,
               secured.error());
  }
  return std::nullopt;
}

void Primary::serve(Sender& s, link::Channel& channel) {
  // Counted only after the handshake: a peer still in it takes one of the MAX_CONNECTIONS slots
  // but does not show in replicas().
  connected_.fetch_add(1, std::memory_order_relaxed);
  stats().replicas.fetch_add(1, std::memory_order_relaxed);
  log().info("Replica connected from {}", s.peer);
  SenderSession session(*db_, *backlog_, tracker_, channel, stop_.get(), s.peer, segment_gap_);
  const Ending end = session.run();
  connected_.fetch_sub(1, std::memory_order_relaxed);
  stats().replicas.fetch_sub(1, std::memory_order_relaxed);
  if (end.dropped) {
    log().warn("Dropped the replica at {}: {}", s.peer, end.cause);
  } else {
    log().info("Replica at {} disconnected: {}", s.peer, end.cause);
  }
}

}  // namespace kord::replication
