#include "testkey.h"

#include <cstdio>

#include "benchtool.h"
#include "packets.h"
#include "worker.h"
#include "workpool/rng.h"
#include "workpool/utils.h"
#include "workpool/workpool.h"

namespace korbench {

int run_testkey(const Settings& s, std::size_t count) {
  std::fputs("warning: Ignoring any other invalid flags/options (if they were supplied)\n", stdout);
  if (!announce_sanity_test(s)) return 1;
  {
    auto pool = workpool::make_workpool<Packet>(s.connections, WorkerInit{s.host, s.port},
                                                WorkerLoop{}, WorkerExit{}, true);
    std::fputs("Generating keys ...\n", stdout);
    std::fflush(stdout);
    workpool::ThreadRng& rng = workpool::thread_rng();
    auto keys = workpool::generate_random_string_vector(count, s.size, rng, false);
    auto values = workpool::generate_random_string_vector(count, s.size, rng, false);
    // A non-unique request is never refused.
    auto packets = set_packets(*keys, *values);
    if (!packets) workpool::fatal("ERROR: " + packets.error());
    for (Packet& packet : *packets) pool.submit(std::move(packet));
  }  // the pool's shutdown waits until every packet has been answered
  std::fputs("Created mock keys successfully\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace korbench
