#pragma once
// The checks that open every action: arity, then (for writers) the role and the poisoned flag.
//
// Each `accept_*` returns true when the action may go on; otherwise it has already written the
// refusal ("!1\n3\n" for arity, "err-readonly-replica" on a replica, "!1\n5\n" while poisoned,
// "err-no-sync-replicas" on a primary that has fewer replicas that count than it waits for)
// and the action must return at once.

#include <cstddef>
#include <span>
#include <string>

#include "actions/logged_writes.h"
#include "coredb/coredb.h"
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

inline bool accept_write(const coredb::CoreDB& db, resp::ProtocolConnectionExt& con) {
  if (db.is_replica()) {
    con.write_response(resp::Raw{resp::responses::groups::READONLY_REPLICA});
    return false;
  }
  if (writes_refused(db)) {
    con.write_response(resp::Raw{resp::responses::groups::SERVER_ERR});
    return false;
  }
  if (const auto* sync = db.sync_tracker(); sync != nullptr && !sync->enough()) {
    con.write_response(resp::Raw{resp::responses::groups::NO_SYNC_REPLICAS});
    return false;
  }
  return true;
}

}  // namespace kord::actions::arity
