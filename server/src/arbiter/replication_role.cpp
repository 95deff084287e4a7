#include "arbiter/replication_role.h"

#include <mutex>

#include "dbnet/tls_profile.h"
#include "logging/log.h"
#include "replication/log_release.h"
#include "replication/replica_log.h"
#include "replication/stats.h"
#include "writelog/writelog.h"

namespace kord::arbiter {
namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = logging::get("kord::replication");
  return logger;
}

// The history of this run of a primary, recorded (without a clean stop) before it takes any
// write; the error is the start-up text.
std::expected<std::uint64_t, std::string> begin_history(
    const std::optional<replication::HistoryRecord>& prior, const replication::StartFacts& now) {
  const auto choice = replication::choose_history(prior, now);
  const std::uint64_t history = choice.keep ? prior->history : replication::new_history_id();
  if (choice.keep) {
    log().info("Going on with history {:016x} from record {}: the last run stopped cleanly",
               history, now.next_seq);
  } else {
    log().info("New history {:016x} from record {} ({}): replicas take a full copy", history,
               now.next_seq, choice.reason);
  }
  if (auto wrote = replication::write_history(replication::HistoryRecord{history, std::nullopt});
      !wrote) {
    return std::unexpected("Failed to record the replication history: " + wrote.error());
  }
  return history;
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

// The link's TLS contexts, both null for plain TCP. A primary checks its replicas'
// certificates as a TLS server; a replica presents the server's certificate as a client; a
// server whose role may change needs both.
struct LinkContexts {
  std::shared_ptr<SSL_CTX> server;
  std::shared_ptr<SSL_CTX> client;
};
std::expected<LinkContexts, std::string> link_contexts(const config::ReplicationConfig& cfg,
                                                       bool role_changes) {
  LinkContexts contexts;
  if (!cfg.tls) return contexts;
  auto adopt = [](dbnet::tls::ContextPtr made) {
    return std::shared_ptr<SSL_CTX>(made.release(), dbnet::tls::ContextFreer{});
  };
  const char* failed = "Failed to set up TLS for the replication link: ";
  if (cfg.listen || role_changes) {
    auto made = dbnet::tls::make_server_context(cfg.tls->key, cfg.tls->chain, cfg.tls->clientca);
    if (!made) return std::unexpected(failed + made.error());
    contexts.server = adopt(std::move(*made));
  }
  if (cfg.primary || role_changes) {
    auto made = dbnet::tls::make_client_context(cfg.tls->key, cfg.tls->chain, cfg.tls->clientca);
    if (!made) return std::unexpected(failed + made.error());
    contexts.client = adopt(std::move(*made));
  }
  return contexts;
}

// Each save also records the position its data covers.
void record_positions(services::bgsave::SaveFn& save,
                      std::shared_ptr<replication::RoleController> controller,
                      std::shared_ptr<std::mutex> saves) {
  save = [controller, saves, inner = std::move(save)](const coredb::Coremap& table)
      -> std::expected<void, std::string> {
    std::lock_guard lock(*saves);
    // Noted before the table is read: the data then holds everything up to it.
    const auto claim = controller->claim();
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
}

}  // namespace

std::optional<replication::HistoryRecord> ReplicationRole::prior_history(
    const config::ReplicationConfig& cfg) {
  if (!cfg.listen) return std::nullopt;
  auto prior = replication::read_history();
  if (!prior) {
    log().warn("{}: the primary begins a new history", prior.error());
    return std::nullopt;
  }
  return *prior;
}

std::expected<ReplicationRole, std::string> ReplicationRole::start(
    const config::ReplicationConfig& cfg, const coredb::CoreDB& db, bool restoring,
    const std::optional<replication::HistoryRecord>& prior, services::bgsave::SaveFn& save,
    bool role_changes) {
  ReplicationRole role;
  if (!cfg.listen) {
    // This run changes the table outside any history: no later start may go on with one.
    if (auto removed = replication::write_history(std::nullopt); !removed) {
      return std::unexpected("Failed to remove the replication history: " + removed.error());
    }
  }
  if (!cfg.listen && !cfg.primary) return role;
  auto tls = link_contexts(cfg, role_changes);
  if (!tls) return std::unexpected(std::move(tls.error()));
  if (role_changes) db.allow_role_changes();
  const bool may_be_primary = cfg.listen.has_value() || role_changes;
  writelog::WriteLog* wlog = db.writelog();
  // With the log on, the log's numbers are the stream's too.
  std::atomic<std::uint64_t>* counter =
      wlog != nullptr && wlog->logging() ? &wlog->counter() : nullptr;
  std::uint64_t history = replication::new_history_id();
  if (cfg.listen && !role_changes) {
    const std::uint64_t next = counter != nullptr ? counter->load() : 1;
    auto kept = begin_history(prior, {restoring, counter != nullptr, next, db.table().len()});
    if (!kept) return std::unexpected(std::move(kept.error()));
    history = *kept;
  }
  role.backlog_ = std::make_shared<replication::Backlog>(static_cast<std::size_t>(cfg.backlog),
                                                         1, counter, history);
  if (may_be_primary) {
    role.backlog_->start();
    db.attach_backlog(role.backlog_);
  }
  if (cfg.listen && !role_changes) {
    // Nothing writes once the final save runs: the data it wrote holds every number drawn.
    db.on_final_save([backlog = role.backlog_](const coredb::Coremap& table) {
      const replication::HistoryRecord stopped{
          backlog->history(), replication::CleanStop{backlog->next_seq(), table.len()}};
      if (auto wrote = replication::write_history(stopped); !wrote) {
        log().warn("{}: after a restart the primary begins a new history", wrote.error());
      }
    });
  }
  if (cfg.syncreplicas > 0) {
    role.sync_ = std::make_shared<replication::SyncTracker>(
        static_cast<std::size_t>(cfg.syncreplicas), std::chrono::milliseconds(cfg.synctimeout));
    role.sync_->start();
    db.attach_sync_tracker(role.sync_);
    log().info("Writes are answered once {} replica(s) confirm them (timeout {} ms)",
               cfg.syncreplicas, cfg.synctimeout);
  }
  std::shared_ptr<replication::LogRelease> release;
  if ((cfg.listen || role_changes) && wlog != nullptr && wlog->waits_for_sync()) {
    // Only what the log synced reaches the replicas; a server whose role changes passes it on
    // only while it is the primary (the controller opens it).
    release = std::make_shared<replication::LogRelease>(role.backlog_, role.sync_ != nullptr,
                                                        !role_changes);
    wlog->release_to(release);
  }
  replication::RoleController::Initial initial;
  std::shared_ptr<replication::ReplicaPosition> position;
  if (cfg.primary) {
    initial.role = replication::RoleController::Role::Replica;
    initial.primary = cfg.primary;
    position = load_position(restoring, wlog);
  } else if (role_changes) {
    // Until it is told its role, it takes no writes; its data keeps its place in the stream.
    initial.role = replication::RoleController::Role::NotPrimary;
    position = load_position(restoring, wlog);
  } else {
    initial.role = replication::RoleController::Role::Primary;
    position = std::make_shared<replication::ReplicaPosition>(std::nullopt);
  }
  // A full copy swapped in while a save runs would leave that save's position over other
  // data: with the replica's own log, saves and swaps take turns.
  auto saves = std::make_shared<std::mutex>();
  std::shared_ptr<replication::ReplicaLog> rlog;
  if ((cfg.primary || role_changes) && wlog != nullptr && wlog->logging()) {
    rlog = std::make_shared<replication::ReplicaLog>(*wlog, *position,
                                                     services::bgsave::flush_data_file, saves);
  }
  std::string error;
  auto controller = replication::RoleController::start(
      {db, role.backlog_, role.sync_, std::move(position), cfg.listen, tls->server, tls->client,
       std::move(rlog), role_changes ? std::move(release) : nullptr},
      initial, error);
  if (!controller) {
    role.stop();
    return std::unexpected(std::move(error));
  }
  role.controller_ = std::move(controller);
  if (cfg.primary || role_changes) {
    record_positions(save, role.controller_, saves);
    // The final save runs after the follower has stopped: the position is then the table's
    // exactly, and a clean restart resumes from it.
    db.on_final_save([controller = role.controller_](const coredb::Coremap&) {
      if (auto wrote = replication::write_position(controller->claim()); !wrote) {
        log().warn("{}: after a restart the replica resumes from an earlier save's position, or "
                   "takes a full copy",
                   wrote.error());
      }
    });
  }
  return role;
}

std::function<bool()> ReplicationRole::replica_ready() const {
  if (!controller_) return [] { return false; };
  return [controller = controller_] { return controller->replica_ready(); };
}

void ReplicationRole::stop() {
  if (controller_) controller_->stop();
  // Waits still pending fail (err-sync-timeout) rather than wait for senders that are gone.
  if (sync_) sync_->stop();
  if (backlog_) backlog_->stop();
}

}  // namespace kord::arbiter
