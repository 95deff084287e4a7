#include "benchtool.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "packets.h"
#include "report.h"
#include "sanity.h"
#include "worker.h"
#include "workpool/rng.h"
#include "workpool/utils.h"
#include "workpool/workpool.h"

namespace korbench {

namespace {

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void err(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

auto make_pool(const Settings& s) {
  return workpool::make_workpool<Packet>(s.connections, WorkerInit{s.host, s.port}, WorkerLoop{},
                                         WorkerExit{}, true);
}

// Runs one phase to its end (every packet answered, every worker joined) and returns the
// nanoseconds it took.
template <class Pool>
std::uint64_t timed_phase(Pool&& pool, std::vector<Packet> packets) {
  auto start = std::chrono::steady_clock::now();
  std::move(pool).execute_and_finish_iter(std::move(packets));
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

}  // namespace

bool announce_sanity_test(const Settings& s) {
  out("Running a sanity test...\n");
  std::fflush(stdout);
  if (auto passed = run_sanity_test(s.host, s.port); !passed) {
    err("ERROR: Sanity test failed: " + passed.error() + "\n");
    return false;
  }
  out("Sanity test succeeded\n");
  return true;
}

int run_benchmark(const Settings& s) {
  // Checked before connecting: no amount of drawing could make the keys.
  if (s.queries > workpool::distinct_strings(s.size)) {
    err("ERROR: " + workpool::too_many_unique_message(s.queries, s.size) + "\n");
    return 1;
  }
  if (!announce_sanity_test(s)) return 1;
  if (!s.json) {
    out("Initializing benchmark\nConnections: " + std::to_string(s.connections) +
        "\nQueries: " + std::to_string(s.queries) +
        "\nData size (key+value): " + std::to_string(2 * s.size) + " bytes\n");
  }
  std::fflush(stdout);

  auto set_pool = make_pool(s);
  auto get_pool = set_pool;
  auto del_pool = get_pool;

  workpool::ThreadRng& rng = workpool::thread_rng();
  auto keys = workpool::generate_random_string_vector(s.queries, s.size, rng, true);
  if (!keys) workpool::fatal("ERROR: " + keys.error());
  auto values = workpool::generate_random_string_vector(s.queries, s.size, rng, false);
  if (!values) workpool::fatal("ERROR: " + values.error());
  auto packets = benchmark_packets(*keys, *values);
  if (!packets) workpool::fatal("ERROR: " + packets.error());
  keys->clear();
  values->clear();

  if (!s.json) {
    out("Per-packet size (GET): " + std::to_string(packets->get.front().size()) + " bytes\n");
    out("Per-packet size (SET): " + std::to_string(packets->set.front().size()) + " bytes\n");
    out("Initialization complete! Benchmark started\n");
  }
  std::fflush(stdout);

  std::uint64_t set_ns = timed_phase(std::move(set_pool), std::move(packets->set));
  std::uint64_t get_ns = timed_phase(std::move(get_pool), std::move(packets->get));

  if (!s.json) out("Benchmark completed! Removing created keys...\n");
  std::fflush(stdout);
  std::move(del_pool).execute_and_finish_iter(std::move(packets->del));

  double get_rate = rate_per_second(s.queries, get_ns);
  double set_rate = rate_per_second(s.queries, set_ns);
  out(s.json ? json_report(get_rate, set_rate) : text_report(get_rate, set_rate));
  std::fflush(stdout);
  return 0;
}

}  // namespace korbench
