// Decoding cost of typical answers: a short value, a count, and a long key listing.
#include <benchmark/benchmark.h>

#include <string>

#include "korclient/decoder.h"
#include "korclient/receive_buffer.h"

namespace korclient {
namespace {

void decode(benchmark::State& state, const std::string& packet) {
  for (auto _ : state) {
    auto result = Parser(packet).parse();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}

void BM_ShortValue(benchmark::State& state) { decode(state, "*1\n+8\nabcdefgh\n"); }
void BM_Count(benchmark::State& state) { decode(state, "*1\n:6\n123456\n"); }

void BM_KeyListing(benchmark::State& state) {
  std::string packet = "*1\n_" + std::to_string(state.range(0)) + "\n";
  for (std::int64_t i = 0; i < state.range(0); ++i)
    packet += "+8\nkey" + std::to_string(10000 + i) + "\n";
  decode(state, packet);
}

// Through the receive buffer, as a connection does it for every answer.
void BM_TakeResponse(benchmark::State& state) {
  const std::string packet = "*1\n+8\nabcdefgh\n";
  ReceiveBuffer buffer;
  for (auto _ : state) {
    auto space = buffer.free_space();
    packet.copy(space.data(), packet.size());
    buffer.commit(packet.size());
    auto response = take_response(buffer);
    benchmark::DoNotOptimize(response);
  }
}

BENCHMARK(BM_ShortValue);
BENCHMARK(BM_Count);
BENCHMARK(BM_KeyListing)->Arg(10)->Arg(1000);
BENCHMARK(BM_TakeResponse);

}  // namespace
}  // namespace korclient

BENCHMARK_MAIN();
