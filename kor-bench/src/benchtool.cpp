#include "benchtool.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "bench_pool.h"
#include "interrupt.h"
#include "latency.h"
#include "packets.h"
#include "progress.h"
#include "report.h"
#include "sanity.h"
#include "worker.h"
#include "workpool/fatal.h"
#include "workpool/utils.h"
#include "workpool/workpool.h"

namespace korbench {

namespace {

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void err(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

auto make_pool(const Settings& s, const std::shared_ptr<LatencyCollector>& latencies) {
  return make_bench_pool(s, latencies, &RunControl::instance());
}

// Runs one phase to its end (every packet answered, every worker joined) with its progress
// line, and returns the nanoseconds it took. The phase consumes its packets: they are freed
// once every worker has ended, so the next phase's queue can reuse their memory.
template <class Pool>
std::uint64_t run_phase(Pool&& pool, PacketList packets, std::string_view phase) {
  std::vector<Packet> views = packets.views();
  ProgressLine progress(std::string(phase), views.size(), pool.taken_meter(), STDERR_FILENO);
  auto start = std::chrono::steady_clock::now();
  std::move(pool).execute_and_finish_iter(std::move(views));
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

}  // namespace

bool announce_sanity_test(const Settings& s) {
  // Entered before the line is printed: whoever saw it and interrupts finds this stage.
  RunControl& control = RunControl::instance();
  control.enter(Stage::Sanity);
  out("Running a sanity test...\n");
  std::fflush(stdout);
  auto passed = run_sanity_test(s.host, s.port);
  control.enter(Stage::Setup);
  if (!passed) {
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
  RunControl::instance().describe(s.host + ":" + std::to_string(s.port), s.size, s.queries);
  if (!announce_sanity_test(s)) return 1;
  if (!s.json) {
    out("Initializing benchmark\nConnections: " + std::to_string(s.connections) +
        "\nQueries: " + std::to_string(s.queries) +
        "\nData size (key+value): " + std::to_string(2 * s.size) + " bytes\n");
  }
  std::fflush(stdout);

  // Declared before the pools: their workers hold views into these packets.
  PacketLists packets;
  std::shared_ptr<LatencyCollector> latencies;
  if (s.latency) latencies = std::make_shared<LatencyCollector>();
  // Made one by one rather than cloned: each pool spreads its own connections.
  auto set_pool = make_pool(s, latencies);
  auto get_pool = make_pool(s, latencies);
  auto del_pool = make_pool(s, latencies);

  auto made = random_benchmark_packets(s.queries, s.size);
  if (!made) workpool::fatal("ERROR: " + made.error());
  packets = std::move(*made);

  if (!s.json) {
    out("Per-packet size (GET): " + std::to_string(packets.get.packet_size()) + " bytes\n");
    out("Per-packet size (SET): " + std::to_string(packets.set.packet_size()) + " bytes\n");
    out("Initialization complete! Benchmark started\n");
  }
  std::fflush(stdout);

  // Each phase's workers hand their latencies over as they end, inside that phase.
  using Phase = LatencyCollector::Phase;
  RunControl& control = RunControl::instance();
  if (latencies) latencies->start(Phase::Set);
  control.enter(Stage::Set);
  std::uint64_t set_ns = run_phase(std::move(set_pool), std::move(packets.set), "SET");
  if (latencies) latencies->start(Phase::Get);
  control.enter(Stage::Get);
  std::uint64_t get_ns = run_phase(std::move(get_pool), std::move(packets.get), "GET");
  if (latencies) latencies->start(Phase::None);

  if (!s.json && !control.interrupted()) out("Benchmark completed! Removing created keys...\n");
  std::fflush(stdout);
  // Also after an interruption: this removes every key the run may have written.
  control.enter(Stage::Del);
  run_phase(std::move(del_pool), std::move(packets.del), "DEL");
  if (control.interrupted()) {
    err(control.end_message() + "\n");
    return control.exit_status();
  }

  double get_rate = rate_per_second(s.queries, get_ns);
  double set_rate = rate_per_second(s.queries, set_ns);
  if (!latencies) {
    out(s.json ? json_report(get_rate, set_rate) : text_report(get_rate, set_rate));
  } else {
    PhaseLatencies figures{summarize(latencies->result(Phase::Get)),
                           summarize(latencies->result(Phase::Set))};
    out(s.json ? json_report(get_rate, set_rate, &figures)
               : text_report(get_rate, set_rate) + latency_report(figures));
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace korbench
