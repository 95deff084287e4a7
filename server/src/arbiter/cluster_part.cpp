/*
 * Builds the election from the cluster settings and ties it to the write path through one shared
 * lease deadline, which the election sets and the database handle receives.
 */
#include "arbiter/cluster_part.h"

#include "cluster/health.h"

namespace kord::arbiter {

ClusterPart::ClusterPart(const config::ParsedConfig& cfg, cluster::Node& node,
                         const coredb::CoreDB& db)
    : node_(node),
      election_(std::make_shared<cluster::Election>(
          cluster::ElectionSettings{
              cfg.cluster->etcd, cfg.cluster->group, cfg.cluster->advertise,
              // The settings refused a configuration without one.
              *config::published_replication(cfg.cluster->replicaadvertise, *cfg.replication.listen,
                                             cfg.cluster->advertise),
              std::chrono::seconds(cfg.cluster->ttl), cfg.replication.syncreplicas},
          node)) {
  auto lease = std::make_shared<coredb::LeaseDeadline>();
  // The callback copies the pointer before the move below empties it; in the other order it would
  // capture null.
  election_->publish_trust_to(
      [lease](cluster::LeaseTrust::Clock::time_point until) { lease->set(until); });
  db.attach_lease(std::move(lease));
}

metrics::HealthChecks ClusterPart::health_checks() const {
  // The checks capture no `this`: they share ownership of the election but hold the node by plain
  // pointer, so only the node must outlive them.
  cluster::Node* node = &node_;
  return {
      [node, e = election_] { return cluster::primary_check(*node, *e); },
      [node, e = election_] { return cluster::replica_check(*node, *e); },
      [node] { return cluster::health_check(*node); },
  };
}

}  // namespace kord::arbiter
