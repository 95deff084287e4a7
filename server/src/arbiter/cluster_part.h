#pragma once
// Cluster mode's part of the running server: the election (cluster/election.h) for the node
// this server is, and the health checks the metrics listener answers from them.
//
// The node is the replication role able to switch at run time between primary and replica; it
// must outlive this part and the metrics endpoint. start() after the replication role and the
// listeners are up; stop() before the role stops (a primary stops accepting writes and gives
// its lease back, so that another member takes over at once).
//
// The write path learns from it until when this server may acknowledge writes: the part
// attaches a lease deadline (coredb/lease_deadline.h) to the database handle, which the
// election moves as it wins, renews and steps down.

#include <memory>

#include "cluster/election.h"
#include "cluster/node.h"
#include "config/config.h"
#include "coredb/coredb.h"
#include "metrics/endpoint.h"

namespace kord::arbiter {

class ClusterPart {
 public:
  // `cfg.cluster` and `cfg.replication.listen` must be set (the settings check both). Before
  // serving: it attaches the lease deadline to `db`.
  ClusterPart(const config::ParsedConfig& cfg, cluster::Node& node, const coredb::CoreDB& db);

  void start() { election_->start(); }
  void stop() { election_->stop(); }
  metrics::HealthChecks health_checks() const;
  // For the write path: see Election::lease_trusted.
  bool lease_trusted() const { return election_->lease_trusted(); }

 private:
  cluster::Node& node_;
  std::shared_ptr<cluster::Election> election_;
};

}  // namespace kord::arbiter
