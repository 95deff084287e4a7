#pragma once
// cluster::Node: what the election needs from the server it runs in. The server implements it
// over its replication role; the election (election.h) and the health checks (health.h) only
// call it. Tests use a fake.
//
// Threads: every method may be called from the election's own thread and from the metrics
// listener's thread at the same time, so implementations are thread-safe. None may block on the
// network or wait for clients: the queries (`position`, `serving_reads`, `is_primary`,
// `replica_ready`) read state, and the commands start a change and return.
//
// Roles. A node starts as neither primary nor replica (it serves reads of what it loaded and
// refuses writes). The election then calls, any number of times:
//   become_primary(term): from now on accept writes and number them in `term`; take replicas at
//     the replication listener. Called only after this node won `term` in etcd; terms passed to
//     one node only grow.
//   follow(primary, term): become (or stay) a read-only replica of the primary whose replication
//     listener is `primary`, refusing records of a term older than `term`. A primary told to
//     follow has lost its term: it first stops accepting writes, then drops what it wrote that
//     the new primary does not hold (a full copy is fine). Called again with the same arguments
//     it changes nothing.
//   stop_accepting_writes(): at once, refuse every write not yet answered as a success (the
//     answer is `err-not-primary`), and keep refusing until the next become_primary or follow.
//     Called when this node may no longer hold its lease. Cheap, idempotent, safe from any role.
//   pause_writes() / resume_writes(): a planned switch (switchover_record.h). A primary with
//     writes open closes them (err-not-primary to new writes; every write that passed the gate
//     has ended when it returns) and stays primary; its position() is then final until
//     resume_writes() opens them again or a follow() ends the role. pause_writes() is false,
//     changing nothing, on a node that is not such a primary.

#include <cstdint>

#include "config/host_addr.h"

namespace kord::cluster {

// Where a node stands in the stream of writes, in sequence numbers of the replication stream.
struct Position {
  // The last record applied (on a replica) or issued (on a primary); 0 before the first.
  std::uint64_t applied = 0;
  // On a primary with sync replicas: the highest record that enough replicas confirmed, so that
  // its write may have been acknowledged to a client. 0 elsewhere.
  std::uint64_t confirmed = 0;
  bool operator==(const Position&) const = default;
};

class Node {
 public:
  virtual ~Node() = default;

  virtual void become_primary(std::uint64_t term) = 0;
  virtual void follow(const config::HostPort& primary, std::uint64_t term) = 0;
  virtual void stop_accepting_writes() = 0;
  virtual bool pause_writes() = 0;
  virtual void resume_writes() = 0;

  virtual Position position() const = 0;
  // True while reads are answered (false while loading or after a fatal store error).
  virtual bool serving_reads() const = 0;
  // True while this node is primary and accepts writes (false after stop_accepting_writes).
  virtual bool is_primary() const = 0;
  // True while this node is a replica of the primary of its last follow() call and has
  // finished its full copy, so that its reads are of that primary's data.
  virtual bool replica_ready() const = 0;
};

}  // namespace kord::cluster
