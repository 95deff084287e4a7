#pragma once
// The health checks of a server without cluster mode, from its fixed role: /primary answers 200
// on a server that is no replica and accepts writes (none refused after a failed save or a
// failing write log), /replica on a replica that is ready (see ReplicationRole::replica_ready),
// /health always while the server runs.

#include <functional>

#include "coredb/coredb.h"
#include "metrics/endpoint.h"

namespace kord::arbiter {

metrics::HealthChecks plain_health_checks(const coredb::CoreDB& db,
                                          std::function<bool()> replica_ready);

}  // namespace kord::arbiter
