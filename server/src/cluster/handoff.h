#pragma once
// Handoff: a member's part in a planned switch of its group's primary (`kord switchover`; the
// key and its stages are in switchover_record.h). The election's thread drives it from its loop
// (election.cpp), with the election's etcd client; it never runs on the queries' path.
//
// As the primary, each turn of the loop reads the switchover key and, while there is no request
// at stage "asked", watches it until the next renewal is due, so that a request is seen within
// milliseconds. For a request it
//   1. refuses a target that is itself or that has no live node entry (stage "failed");
//   2. pauses writes (Node::pause_writes: new writes answer err-not-primary, held answers still
//      settle) and notes its last record P (stage "fenced", with its term);
//   3. waits, bounded by the request's timeout, until the target reports "ready" (it holds P)
//      and, with sync replicas, P is confirmed here too, so that no answer held for replicas
//      is still waiting;
//   4. hands over in one transaction that holds only if its leader key, the term and the request
//      are as it read them: the leader key names the target, bound to the target's own lease
//      (from its node entry), the term counter moves to term + 1, the request says "done".
// Any failure or the timeout reopens writes and marks the request "failed" with the reason; a
// request that vanished (the command gave up) reopens them too. A handover transaction that
// etcd did not answer may still go through: the primary then marks the request "failed" with a
// compare on the revision the handover compares too, so that at most one of the two applies,
// and reopens writes only when its own one did; otherwise (the leader key names the target, or
// etcd stays silent until the timeout) it steps down with writes closed rather than reopen
// them beside a new primary. After a handover the caller
// steps down and then follows the target as it follows any new primary.
//
// As a replica, a request naming this member is watched until the primary fences; the target
// then checks that it follows that primary's term and has its full copy, waits until it has
// applied P (bounded by nine tenths of the request's timeout, so that its reason reaches the
// command before the primary's own timeout) and says "ready". A leader key that later names
// this member in the term it was offered, bound to its lease, is then its own to act on
// (handed_term); once primary it marks the request "taken", which ends the command's wait.
//
// Threads: the election's thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cluster/election.h"
#include "cluster/etcd_client.h"
#include "cluster/node.h"
#include "cluster/records.h"
#include "cluster/switchover_record.h"

namespace kord::cluster {

class Handoff {
 public:
  Handoff(EtcdClient& etcd, const ElectionSettings& settings, Node& node);

  // As the primary in `term`, holding `leader` (the leader key as last read). `keep_lease` is
  // called while it waits: it renews the lease when due and is false once the lease can no
  // longer be trusted. Waits up to `wait` when there is nothing to do. True when the leader key
  // now names another member (the caller steps down).
  bool serve_as_primary(std::uint64_t term, const KeyValue& leader,
                        const std::function<bool()>& keep_lease, std::chrono::milliseconds wait);
  // As a replica that follows `primary`. True when it waited on the switchover key itself (the
  // caller need not watch the leader key this turn).
  bool serve_as_target(const LeaderRecord& primary, std::chrono::milliseconds wait);
  // A member about to follow `leader`: true while `leader` is the target of a handover that
  // has not yet taken the role (the request at "done" in its term), for at most a second, and
  // it waited on the request meanwhile (up to `wait`). Following at once would find the new
  // primary's replication listener not yet open, and the follower tries again only a second
  // later, while the new primary's writes wait for its sync replicas.
  bool new_primary_starting(const LeaderRecord& leader, std::chrono::milliseconds wait);
  // The term a handover offered this member (it said "ready" for it), if any.
  std::optional<std::uint64_t> handed_term() const { return handed_; }
  // This member became the primary in the handed term: the request says "taken".
  void taken(std::uint64_t term);
  // The offer lapsed (another leader, or the term passed).
  void forget() { handed_.reset(); }

 private:
  struct Request {
    KeyValue kv;
    SwitchoverRecord rec;
  };
  // The request as it stands; nothing when there is none or it cannot be read (`revision`:
  // the store's revision of the read, 0 when etcd did not answer).
  std::optional<Request> read(std::int64_t& revision);
  // Moves the request on, if it is still as read.
  bool update(const Request& req, const SwitchoverRecord& next);
  void fail(const Request& req, std::string reason);
  // Steps 2 to 4 above for a request already checked.
  bool fence_and_hand_over(std::uint64_t term, const KeyValue& leader, const Request& asked,
                           const KeyValue& target, const std::function<bool()>& keep_lease);
  // Done, not done (a compare failed, or etcd says the leader key is still ours), or unknown
  // (etcd did not answer, and could not be asked until `deadline`).
  enum class Outcome { Done, NotDone, Unknown };
  Outcome hand_over(std::uint64_t term, const KeyValue& leader, const Request& ready,
                    const KeyValue& target, std::chrono::steady_clock::time_point deadline);
  void wait_for_change(std::int64_t revision, std::chrono::milliseconds wait);
  template <typename T>
  bool ok(const EtcdResult<T>& result, std::string_view what);

  EtcdClient& etcd_;
  const ElectionSettings& settings_;
  Node& node_;
  const GroupKeys keys_;
  const std::string key_;
  std::optional<std::uint64_t> handed_;
  // The term of a new primary still starting, and since when this member waits for it.
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> starting_;
};

}  // namespace kord::cluster
