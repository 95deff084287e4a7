#pragma once
// The server's part in replication, as the settings give it: none (nothing changes), a primary
// (writes are numbered into a backlog and a listener takes replicas; with syncreplicas above 0 a
// tracker of their confirmations holds each write's answer and refuses writes without enough
// replicas), or a replica (writes are
// refused, a follower applies the primary's stream, and each save also records the position
// its data covers).
//
// start() runs before the save services and the listeners: it attaches the backlog or marks
// the handle a replica, and wraps `save`. stop() ends the threads and lets go of their handles
// (the final save needs the last one); it is idempotent.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "coredb/coredb.h"
#include "replication/follower.h"
#include "replication/primary.h"
#include "replication/sync_tracker.h"
#include "services/bgsave.h"

namespace kord::arbiter {

class ReplicationRole {
 public:
  static std::expected<ReplicationRole, std::string> start(const config::ReplicationConfig& cfg,
                                                           const coredb::CoreDB& db,
                                                           bool restoring,
                                                           services::bgsave::SaveFn& save);
  void stop();
  // For the health check of a plain replica: true once it has heard from its primary on this
  // run and its table is exact at a position of that primary's stream (any full copy done).
  // Always false on a server that is no replica. Safe from any thread; outlives the role.
  std::function<bool()> replica_ready() const;

 private:
  std::shared_ptr<replication::ReplicaPosition> position_;  // on a replica
  std::shared_ptr<replication::Backlog> backlog_;
  std::shared_ptr<replication::SyncTracker> sync_;  // with syncreplicas above 0
  std::unique_ptr<replication::Primary> primary_;
  std::unique_ptr<replication::Follower> follower_;
};

}  // namespace kord::arbiter
