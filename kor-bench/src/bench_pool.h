#pragma once
// The worker pool of every phase of the tool (and of testkey): its threads, how its
// connections are spread over them, and the worker functions.

#include <cstddef>
#include <memory>

#include "conn_group.h"
#include "interrupt.h"
#include "latency.h"
#include "settings.h"
#include "worker.h"
#include "workpool/workpool.h"

namespace korbench {

// A running pool of worker_threads(connections, processors) threads that open
// settings.connections connections in all as they start. `latencies` may be null.
inline auto make_bench_pool(const Settings& s, const std::shared_ptr<LatencyCollector>& latencies,
                            RunControl* control) {
  const std::size_t threads = worker_threads(s.connections, available_processors());
  auto spread = std::make_shared<ConnectionSpread>(threads, s.connections);
  return workpool::make_workpool<Packet>(threads, WorkerInit{s.host, s.port, latencies, spread},
                                         WorkerLoop{latencies, control},
                                         WorkerExit{latencies, control}, true);
}

}  // namespace korbench
