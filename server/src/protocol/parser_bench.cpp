// Parse cost of the two commonest queries, with 8-byte keys and values.
#include <benchmark/benchmark.h>

#include <span>
#include <string_view>

#include "protocol/parser.h"

namespace {

// The span is built once, outside the timed loop, so an iteration pays for parsing and for
// destroying its result.
void parse_packet(benchmark::State& state, std::string_view packet) {
  const std::span<const char> bytes(packet.data(), packet.size());
  for (auto _ : state) {
    auto result = kord::protocol::parse(bytes);
    // Keeps the compiler from dropping a parse whose result is otherwise unused.
    benchmark::DoNotOptimize(result);
  }
  // Counts wire bytes: 25 per iteration for GET, 37 for SET.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}

void BM_ParseGet(benchmark::State& state) {
  parse_packet(state, "*1\n_2\n+3\nGET\n+8\nkey00001\n");
}
void BM_ParseSet(benchmark::State& state) {
  parse_packet(state, "*1\n_3\n+3\nSET\n+8\nkey00001\n+8\nval00001\n");
}
BENCHMARK(BM_ParseGet);
BENCHMARK(BM_ParseSet);

}  // namespace

BENCHMARK_MAIN();
