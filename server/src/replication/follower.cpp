/*
 * Runs the replica's side of the link as one loop on one thread: check the write log, connect, let
 * an Applier work the connection until it ends, pause, start over. start() fills every member
 * before the thread exists, and stop() joins it before letting the database go. The stop eventfd
 * is handed to each wait, and since nothing here reads it, one write ends the current wait and any
 * later one. What must outlive a dropped connection sits in the Follower or the shared position,
 * because each connection gets its own Applier.
 */
#include "replication/follower.h"

#include <chrono>

#include "logging/log.h"
#include "replication/applier.h"
#include "replication/plain_link_warnings.h"
#include "replication/stats.h"

namespace kord::replication {
namespace {

using std::chrono::milliseconds;

constexpr auto CONNECT_TIMEOUT = milliseconds(2000);
// The warnings in open_channel() spell this pause out as "1 s", so a change here needs one there.
constexpr auto RETRY_EVERY = milliseconds(1000);

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::replication");
  return logger;
}

}  // namespace

Follower::Follower(const config::HostPort& primary, coredb::CoreDB db,
                   std::shared_ptr<ReplicaPosition> position, std::shared_ptr<SSL_CTX> tls,
                   std::uint64_t follows_term, std::shared_ptr<ReplicaLog> log)
    : primary_(primary),
      primary_text_(link::address_text(primary)),
      db_(std::move(db)),
      position_(std::move(position)),
      tls_(std::move(tls)),
      follows_term_(follows_term),
      log_(std::move(log)) {}

std::unique_ptr<Follower> Follower::start(const config::HostPort& primary, coredb::CoreDB db,
                                          std::shared_ptr<ReplicaPosition> position,
                                          std::string& error, std::shared_ptr<SSL_CTX> tls,
                                          std::uint64_t follows_term,
                                          std::shared_ptr<ReplicaLog> own_log) {
  std::unique_ptr<Follower> f(new Follower(primary, std::move(db), std::move(position),
                                           std::move(tls), follows_term, std::move(own_log)));
  auto stop = link::make_eventfd();
  if (!stop) {
    error = "Failed to start the replica: " + stop.error();
    return nullptr;
  }
  f->stop_ = std::move(*stop);
  if (auto warning = plain_link_warning(primary, f->tls_ != nullptr)) log().warn("{}", *warning);
  const auto at = f->position_->current();
  // Stored before the thread starts, so this starting value cannot overwrite a newer one.
  stats().applied.store(at.applied, std::memory_order_relaxed);
  log().info("Replica of the primary at {}, from record {}", f->primary_text_, at.applied + 1);
  // The raw pointer stays good when `f` is returned, since moving a unique_ptr does not move the
  // Follower; the destructor joins the thread before the object goes.
  f->thread_ = std::thread([raw = f.get()] { raw->run(); });
  return f;
}

Follower::~Follower() { stop(); }

void Follower::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (stop_) link::wake(stop_.get());
  // The join comes before the reset because run() hands *db_ to each Applier.
  if (thread_.joinable()) thread_.join();
  db_.reset();
}

std::optional<link::Channel> Follower::open_channel(bool& stopping) {
  auto sock = link::connect_to(primary_, CONNECT_TIMEOUT, stop_.get());
  if (!sock) {
    // connect_to() reports a stop only through this text, so the two must match; otherwise an
    // ordinary shutdown would be logged as an unreachable primary.
    stopping = sock.error() == "stopped";
    if (!stopping) {
      log().warn("Cannot reach the primary at {}: {}; retrying in 1 s", primary_text_,
                 sock.error());
    }
    return std::nullopt;
  }
  if (!tls_) return link::Channel(std::move(*sock));
  auto secured = link::Channel::connect_tls(std::move(*sock), tls_.get(), primary_.host,
                                            link::HANDSHAKE_TIMEOUT, stop_.get());
  if (secured) return std::move(*secured);
  stopping = secured.error() == "stopped";
  if (!stopping) {
    log().warn("The TLS handshake with the primary at {} failed: {}; retrying in 1 s",
               primary_text_, secured.error());
  }
  return std::nullopt;
}

void Follower::run() {
  bool waited_for_log = false;
  for (;;) {
    if (log_ != nullptr && !log_->accepting()) {
      if (!waited_for_log) {
        log().warn("The write log cannot sync: the link to the primary waits until it can");
      }
      waited_for_log = true;
      // The stop eventfd stands in for both descriptors, which makes this a sleep that a stop cuts
      // short.
      if (link::wait_readable(stop_.get(), stop_.get(), RETRY_EVERY) != link::Wait::Timeout) {
        return;
      }
      continue;
    }
    waited_for_log = false;
    bool stopping = false;
    auto channel = open_channel(stopping);
    if (stopping) return;
    if (channel) {
      log().info("Connected to the primary at {}", primary_text_);
      Applier applier(*db_, *position_, *channel, stop_.get(), primary_text_, primary_last_,
                      follows_term_, &streaming_, log_.get());
      const auto end = applier.run();
      if (end.stopping) return;
      if (end.fault) {
        log().warn("Dropped the link to the primary at {}: {}; resynchronising", primary_text_,
                   end.cause);
      } else {
        log().info("Disconnected from the primary at {}: {}", primary_text_, end.cause);
      }
    }
    channel.reset();  // closed before the pause, not after it
    if (link::wait_readable(stop_.get(), stop_.get(), RETRY_EVERY) != link::Wait::Timeout) return;
  }
}

}  // namespace kord::replication
