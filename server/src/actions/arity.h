#pragma once
// The checks that open every action: arity, then (for writers) the role and the poisoned flag.
//
// Each `accept_*` returns true when the action may go on; otherwise it has already written the
// refusal ("!1\n3\n" for arity, "err-readonly-replica" on a replica, "err-not-primary" on a
// server that stopped acting as the primary or, in cluster mode, whose lease may have run out
// (coredb/lease_deadline.h), "!1\n5\n" while poisoned, "err-no-sync-replicas"
// on a primary that has fewer replicas that count than it waits for) and the action must return
// at once. On a server whose role may change, an accepted write is marked under way until the
// action ends (coredb/write_fence.h).

#include <cstddef>
#include <span>
#include <string>

#include "actions/logged_writes.h"
#include "coredb/coredb.h"
#include "coredb/write_fence.h"
#include "replication/sync_tracker.h"
#include "resp/output.h"
#include "resp/responses.h"
#include "resp/writable.h"

namespace kord::actions::arity {

inline bool exactly(std::span<const std::string> args, std::size_t n) { return args.size() == n; }
inline bool at_least_one(std::span<const std::string> args) { return !args.empty(); }
inline bool at_most_one(std::span<const std::string> args) { return args.size() <= 1; }
// Key, value, key, value, ...: an even count of at least 2.
inline bool pairs(std::span<const std::string> args) {
  return !args.empty() && args.size() % 2 == 0;
}

inline bool accept_arity(bool ok, resp::ProtocolConnectionExt& con) {
  if (!ok) con.write_response(resp::Raw{resp::responses::groups::ACTION_ERR});
  return ok;
}

inline bool refuse_for_role(coredb::WriteRole role, resp::ProtocolConnectionExt& con) {
  con.write_response(resp::Raw{role == coredb::WriteRole::Replica
                                   ? resp::responses::groups::READONLY_REPLICA
                                   : resp::responses::groups::NOT_PRIMARY});
  return false;
}

inline bool accept_write(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con) {
  if (const auto role = db.write_role(); role != coredb::WriteRole::Primary) {
    return refuse_for_role(role, con);
  }
  // Cluster mode: a primary whose lease may have run out answers no write, even one it read
  // before its election's thread noticed (a paused process wakes up with the role unchanged).
  if (db.lease_lapsed()) return refuse_for_role(coredb::WriteRole::NotPrimary, con);
  if (writes_refused(db)) {
    con.write_response(resp::Raw{resp::responses::groups::SERVER_ERR});
    return false;
  }
  if (const auto* sync = db.sync_tracker(); sync != nullptr && !sync->enough()) {
    con.write_response(resp::Raw{resp::responses::groups::NO_SYNC_REPLICAS});
    return false;
  }
  if (db.role_changes() && !coredb::write_fence::enter(db)) {
    return refuse_for_role(db.write_role(), con);
  }
  return true;
}

}  // namespace kord::actions::arity
