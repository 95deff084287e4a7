#pragma once
// For the cluster's tests: one member of a group, a fake node and its election, on a lease of
// TEST_TTL. Member i advertises 127.0.0.1:1000+i and replicates at 127.0.0.1:2000+i (labels
// only: nothing listens there).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster/election.h"
#include "cluster/fake_node.h"
#include "cluster/health.h"

namespace kord::cluster::testing {

inline constexpr std::chrono::seconds TEST_TTL{2};

inline config::HostPort local(std::uint16_t port) {
  return {config::HostAddr::loopback_v4(), port};
}

struct Member {
  Member(std::vector<config::HostPort> etcd, const std::string& group, int i,
         std::uint64_t syncreplicas, Position position)
      : advertise(local(static_cast<std::uint16_t>(1000 + i))),
        replication(local(static_cast<std::uint16_t>(2000 + i))) {
    node.set_position(position);
    election = std::make_unique<Election>(
        ElectionSettings{std::move(etcd), group, advertise, replication, TEST_TTL, syncreplicas},
        node);
  }
  bool primary() const { return primary_check(node, *election); }

  config::HostPort advertise;
  config::HostPort replication;
  FakeNode node;
  std::unique_ptr<Election> election;
};

}  // namespace kord::cluster::testing
