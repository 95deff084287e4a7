#include "testkey.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "bench_pool.h"
#include "benchtool.h"
#include "interrupt.h"
#include "packets.h"
#include "progress.h"
#include "worker.h"
#include "workpool/fatal.h"
#include "workpool/workpool.h"

namespace korbench {

int run_testkey(const Settings& s, std::size_t count) {
  std::fputs("warning: Ignoring any other invalid flags/options (if they were supplied)\n", stdout);
  RunControl& control = RunControl::instance();
  control.describe(s.host + ":" + std::to_string(s.port), s.size, count);
  if (!announce_sanity_test(s)) return 1;
  // Declared before the pool: its workers hold views into these packets, and the progress
  // line stays until the last of them has been answered.
  PacketLists packets;
  std::optional<ProgressLine> progress;
  {
    auto pool = make_bench_pool(s, nullptr, &control);
    std::fputs("Generating keys ...\n", stdout);
    std::fflush(stdout);
    // A non-unique request is never refused.
    auto made = random_testkey_packets(count, s.size);
    if (!made) workpool::fatal("ERROR: " + made.error());
    packets = std::move(*made);
    progress.emplace("testkey", count, pool.taken_meter(), STDERR_FILENO);
    control.enter(Stage::Fill);
    for (std::size_t i = 0; i < packets.set.size(); ++i) pool.submit(packets.set[i]);
  }  // the pool's shutdown waits until every packet has been answered (or skipped)
  progress.reset();
  if (control.interrupted()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", control.end_message().c_str());
    return control.exit_status();
  }
  std::fputs("Created mock keys successfully\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace korbench
