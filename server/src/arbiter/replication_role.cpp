#include "arbiter/replication_role.h"

#include <random>

#include "logging/log.h"
#include "replication/log_release.h"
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

// With the replica's own write log, the replay may have gone past the saved position: the log
// holds the primary's numbers, so the replica goes on from its last record.
void continue_from_log(std::optional<replication::SavedPosition>& saved, writelog::WriteLog* wlog) {
  if (!saved || wlog == nullptr || !wlog->logging()) return;
  const std::uint64_t next = wlog->counter().load(std::memory_order_acquire);
  if (next > saved->applied + 1) {
    log().info("The write log holds the records up to {} after the saved position {}", next - 1,
               saved->applied);
    saved->applied = next - 1;
  }
  // Records go on from the position; a save that rolls the log starts a segment there.
  wlog->counter().store(saved->applied + 1, std::memory_order_release);
}

std::shared_ptr<replication::ReplicaPosition> load_position(bool restoring,
                                                            writelog::WriteLog* wlog) {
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
  continue_from_log(*saved, wlog);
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
    if (wlog != nullptr && wlog->waits_for_sync()) {
      // Only what the log synced reaches the replicas.
      wlog->release_to(
          std::make_shared<replication::LogRelease>(role.backlog_, role.sync_ != nullptr));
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
    auto position = load_position(restoring, db.writelog());
    // A full copy swapped in while a save runs would leave that save's position over other
    // data: with the replica's own log, saves and swaps take turns.
    auto saves = std::make_shared<std::mutex>();
    std::unique_ptr<replication::ReplicaLog> rlog;
    if (writelog::WriteLog* wlog = db.writelog(); wlog != nullptr && wlog->logging()) {
      rlog = std::make_unique<replication::ReplicaLog>(*wlog, *position,
                                                       services::bgsave::flush_data_file, saves);
    }
    save = [position, saves, inner = std::move(save)](
               const coredb::Coremap& table) -> std::expected<void, std::string> {
      std::lock_guard lock(*saves);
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
    role.follower_ =
        replication::Follower::start(*cfg.primary, db, std::move(position), std::move(rlog), error);
    if (!role.follower_) return std::unexpected(std::move(error));
  }
  return role;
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
