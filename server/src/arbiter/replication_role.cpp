#include "arbiter/replication_role.h"

#include <random>

#include "logging/log.h"
#include "replication/stats.h"
#include "writelog/writelog.h"

namespace kord::arbiter {
namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::replication");
  return logger;
}

// A new line of sequence numbers for this run of the primary (never 0, which a replica
// without a position sends).
std::uint64_t new_history() {
  std::random_device rd;
  std::uint64_t h = 0;
  while (h == 0) h = (std::uint64_t{rd()} << 32) ^ rd();
  return h;
}

std::shared_ptr<replication::ReplicaPosition> load_position(bool restoring) {
  if (restoring) {
    // Restored data is at no position of the primary's stream.
    log().info("Restored data: the replica takes a full copy from its primary");
    (void)replication::write_position(std::nullopt);
    return std::make_shared<replication::ReplicaPosition>(std::nullopt);
  }
  auto saved = replication::read_position();
  if (!saved) {
    log().warn("{}: the replica takes a full copy from its primary", saved.error());
    return std::make_shared<replication::ReplicaPosition>(std::nullopt);
  }
  return std::make_shared<replication::ReplicaPosition>(*saved);
}

}  // namespace

std::expected<ReplicationRole, std::string> ReplicationRole::start(
    const config::ReplicationConfig& cfg, const coredb::CoreDB& db, bool restoring,
    services::bgsave::SaveFn& save) {
  ReplicationRole role;
  if (cfg.listen) {
    writelog::WriteLog* wlog = db.writelog();
    // With the log on, the log's numbers are the stream's too.
    std::atomic<std::uint64_t>* counter =
        wlog != nullptr && wlog->logging() ? &wlog->counter() : nullptr;
    role.backlog_ = std::make_shared<replication::Backlog>(replication::DEFAULT_BACKLOG_BYTES, 1,
                                                           counter, new_history());
    role.backlog_->start();
    db.attach_backlog(role.backlog_);
    if (cfg.syncreplicas > 0) {
      role.sync_ = std::make_shared<replication::SyncTracker>(
          static_cast<std::size_t>(cfg.syncreplicas), std::chrono::milliseconds(cfg.synctimeout));
      role.sync_->start();
      db.attach_sync_tracker(role.sync_);
      log().info("Writes are answered once {} replica(s) confirm them (timeout {} ms)",
                 cfg.syncreplicas, cfg.synctimeout);
    }
    std::string error;
    role.primary_ =
        replication::Primary::start(*cfg.listen, db, role.backlog_, role.sync_.get(), error);
    if (!role.primary_) {
      role.stop();
      return std::unexpected(std::move(error));
    }
  } else if (cfg.primary) {
    db.make_replica();
    auto position = load_position(restoring);
    role.position_ = position;
    save = [position, inner = std::move(save)](const coredb::Coremap& table)
        -> std::expected<void, std::string> {
      // Noted before the table is read: the data then holds everything up to it.
      const auto claim = position->claim();
      auto saved = inner(table);
      if (saved) {
        if (auto wrote = replication::write_position(claim); !wrote) {
          // The previous file, if any, stays: an older position with newer data is still
          // right, since the records after it are replayed over the data.
          log().warn("{}: after a restart the replica resumes from an earlier save's position, "
                     "or takes a full copy",
                     wrote.error());
        }
      }
      return saved;
    };
    std::string error;
    role.follower_ = replication::Follower::start(*cfg.primary, db, std::move(position), error);
    if (!role.follower_) return std::unexpected(std::move(error));
  }
  return role;
}

std::function<bool()> ReplicationRole::replica_ready() const {
  if (!position_) return [] { return false; };
  return [position = position_] {
    return replication::stats().primary_last.load(std::memory_order_relaxed) > 0 &&
           position->claim().has_value();
  };
}

void ReplicationRole::stop() {
  if (primary_) primary_->stop();
  if (follower_) follower_->stop();
  primary_.reset();
  follower_.reset();
  // Waits still pending fail (err-sync-timeout) rather than wait for senders that are gone.
  if (sync_) sync_->stop();
  if (backlog_) backlog_->stop();
}

}  // namespace kord::arbiter
