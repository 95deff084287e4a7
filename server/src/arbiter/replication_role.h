#pragma once
// The server's part in replication, as the settings give it: none (nothing changes), a primary
// (writes are numbered into a backlog and a listener takes replicas; with syncreplicas above 0 a
// tracker of their confirmations holds each write's answer and refuses writes without enough
// replicas), or a replica (writes are
// refused, a follower applies the primary's stream, and each save also records the position
// its data covers). The role controller (replication/role.h) runs either; with `role_changes`
// it can also be told to change role while the server runs (the backlog is then attached on a
// replica too, and every save records its position), and a server with a listener but no
// primary starts as not primary (err-not-primary) from the position its data holds, until it
// is told to become the primary or to follow one. With a write log that answers after each
// sync, a primary's records reach the backlog through the log's release (log_release.h), which
// the controller of a server whose role changes opens only while it is the primary.
//
// start() runs before the save services and the listeners: it attaches the backlog or marks
// the handle a replica, and wraps `save`. stop() ends the threads and lets go of their handles
// (the final save needs the last one); it is idempotent.
//
// A primary keeps its history across a clean restart (replication/history.h): prior_history()
// reads what the last run left before the write log starts (its numbers go on from there),
// and start() decides, records the history for this run, and has the final save mark the stop
// clean. Every other start removes the history file.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "coredb/coredb.h"
#include "replication/history.h"
#include "replication/role.h"
#include "replication/sync_tracker.h"
#include "services/bgsave.h"

namespace kord::arbiter {

class ReplicationRole {
 public:
  // The history the last run of this server left, when this one is a primary (a damaged file
  // is a warning and counts as none).
  static std::optional<replication::HistoryRecord> prior_history(
      const config::ReplicationConfig& cfg);
  static std::expected<ReplicationRole, std::string> start(
      const config::ReplicationConfig& cfg, const coredb::CoreDB& db, bool restoring,
      const std::optional<replication::HistoryRecord>& prior, services::bgsave::SaveFn& save,
      bool role_changes = false);
  void stop();
  // Null without replication.
  replication::RoleController* controller() const { return controller_.get(); }
  // For the health check of a plain replica: true once it has heard from its primary on this
  // run and its table is exact at a position of that primary's stream (any full copy done).
  // Always false on a server that is no replica. Safe from any thread; outlives the role.
  std::function<bool()> replica_ready() const;

 private:
  std::shared_ptr<replication::Backlog> backlog_;
  std::shared_ptr<replication::SyncTracker> sync_;  // with syncreplicas above 0
  std::shared_ptr<replication::RoleController> controller_;
};

}  // namespace kord::arbiter
