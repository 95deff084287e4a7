#pragma once
// RoleNode: the election's view of this server (cluster::Node, whose contract node.h states),
// over the replication role that switches at run time (replication/role.h).
//
// The commands pass on to the role controller; one it refuses (an older term, a replica whose
// full copy is not whole yet, a listener that cannot start) is logged under kord::cluster and
// leaves the role as the controller left it, which the queries then report: the election
// reads is_primary() after become_primary() to learn whether the switch took.
//
// Thread-safety: the controller's own (every member from any thread, short locks). The
// controller must outlive this object.

#include "cluster/node.h"
#include "replication/role.h"

namespace kord::arbiter {

class RoleNode final : public cluster::Node {
 public:
  explicit RoleNode(replication::RoleController& role) : role_(role) {}

  void become_primary(std::uint64_t term) override;
  void follow(const config::HostPort& primary, std::uint64_t term) override;
  void stop_accepting_writes() override;
  bool pause_writes() override { return role_.pause_writes(); }
  void resume_writes() override { role_.resume_writes(); }

  // The applied position is the controller's (issued or applied); the confirmed one counts
  // only while primary, since the tracker's figure belongs to the term this server leads.
  cluster::Position position() const override;
  // The table was loaded before the election starts, and reads go on after a failed save.
  bool serving_reads() const override { return true; }
  // Primary with writes not refused for another cause (a failed save, a failing log).
  bool is_primary() const override { return role_.accepting_writes(); }
  bool replica_ready() const override { return role_.replica_ready(); }

 private:
  replication::RoleController& role_;
};

}  // namespace kord::arbiter
