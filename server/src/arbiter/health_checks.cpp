/*
 * Answers the primary check from its own copy of the database handle on each call, so refused
 * writes turn it false.
 */
#include "arbiter/health_checks.h"

#include "actions/logged_writes.h"

namespace kord::arbiter {

metrics::HealthChecks plain_health_checks(const coredb::CoreDB& db,
                                          std::function<bool()> replica_ready) {
  return {
      [db] { return !db.is_replica() && !actions::writes_refused(db); },
      std::move(replica_ready),
      [] { return true; },
  };
}

}  // namespace kord::arbiter
