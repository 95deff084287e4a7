#include "replication/follower.h"

#include <chrono>

#include "logging/log.h"
#include "replication/applier.h"
#include "replication/stats.h"

namespace kord::replication {
namespace {

using std::chrono::milliseconds;

constexpr auto CONNECT_TIMEOUT = milliseconds(2000);
constexpr auto RETRY_EVERY = milliseconds(1000);

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::replication");
  return logger;
}

}  // namespace

Follower::Follower(const config::HostPort& primary, coredb::CoreDB db,
                   std::shared_ptr<ReplicaPosition> position, std::unique_ptr<ReplicaLog> log)
    : primary_(primary),
      primary_text_(link::address_text(primary)),
      db_(std::move(db)),
      position_(std::move(position)),
      log_(std::move(log)) {}

std::unique_ptr<Follower> Follower::start(const config::HostPort& primary, coredb::CoreDB db,
                                          std::shared_ptr<ReplicaPosition> position,
                                          std::unique_ptr<ReplicaLog> own_log, std::string& error) {
  std::unique_ptr<Follower> f(
      new Follower(primary, std::move(db), std::move(position), std::move(own_log)));
  auto stop = link::make_eventfd();
  if (!stop) {
    error = "Failed to start the replica: " + stop.error();
    return nullptr;
  }
  f->stop_ = std::move(*stop);
  if (!link::is_loopback(primary.host)) {
    log().warn("The link to the primary at {} is plain TCP on an address other hosts can reach: "
               "the table crosses the network unencrypted",
               f->primary_text_);
  }
  const auto at = f->position_->current();
  stats().applied.store(at.applied, std::memory_order_relaxed);
  log().info("Replica of the primary at {}, from record {}", f->primary_text_, at.applied + 1);
  f->thread_ = std::thread([raw = f.get()] { raw->run(); });
  return f;
}

Follower::~Follower() { stop(); }

void Follower::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (stop_) link::wake(stop_.get());
  if (thread_.joinable()) thread_.join();
  db_.reset();
}

void Follower::run() {
  bool waited_for_log = false;
  for (;;) {
    if (log_ != nullptr && !log_->accepting()) {
      if (!waited_for_log) {
        log().warn("The write log cannot sync: the link to the primary waits until it can");
      }
      waited_for_log = true;
      if (link::wait_readable(stop_.get(), stop_.get(), RETRY_EVERY) != link::Wait::Timeout) {
        return;
      }
      continue;
    }
    waited_for_log = false;
    auto sock = link::connect_to(primary_, CONNECT_TIMEOUT, stop_.get());
    if (!sock) {
      if (sock.error() == "stopped") return;
      log().warn("Cannot reach the primary at {}: {}; retrying in 1 s", primary_text_,
                 sock.error());
    } else {
      log().info("Connected to the primary at {}", primary_text_);
      Applier applier(*db_, *position_, sock->get(), stop_.get(), primary_text_, primary_last_,
                      log_.get());
      const auto end = applier.run();
      if (end.stopping) return;
      if (end.fault) {
        log().warn("Dropped the link to the primary at {}: {}; resynchronising", primary_text_,
                   end.cause);
      } else {
        log().info("Disconnected from the primary at {}: {}", primary_text_, end.cause);
      }
    }
    if (link::wait_readable(stop_.get(), stop_.get(), RETRY_EVERY) != link::Wait::Timeout) return;
  }
}

}  // namespace kord::replication
