// Decoding cost of typical answers: a short value, a count, a long key listing and an MGET
// answer, whole and arriving in pieces.
#include <benchmark/benchmark.h>

#include <algorithm>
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

// An MGET answer of `range(0)` values of 100 bytes, every fourth key missing.
std::string mget_answer(std::int64_t keys) {
  std::string packet = "*1\n&" + std::to_string(keys) + "\n";
  for (std::int64_t i = 0; i < keys; ++i) {
    if (i % 4 == 3) {
      packet += "!1\n1\n";
    } else {
      packet += "+100\n";
      packet.append(100, static_cast<char>('a' + i % 26));
      packet += '\n';
    }
  }
  return packet;
}

void BM_MgetAnswer(benchmark::State& state) { decode(state, mget_answer(state.range(0))); }

// The same answer through the receive buffer in reads of `range(1)` bytes: the cost per byte
// stays flat however many reads it takes.
void BM_MgetAnswerInPieces(benchmark::State& state) {
  const std::string packet = mget_answer(state.range(0));
  const auto piece = static_cast<std::size_t>(state.range(1));
  ReceiveBuffer buffer;
  for (auto _ : state) {
    for (std::size_t at = 0; at < packet.size(); at += piece) {
      auto space = buffer.free_space();
      const std::size_t n = std::min({piece, packet.size() - at, space.size()});
      packet.copy(space.data(), n, at);
      buffer.commit(n);
      auto response = take_response(buffer);
      benchmark::DoNotOptimize(response);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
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
BENCHMARK(BM_MgetAnswer)->Arg(100)->Arg(10000);
BENCHMARK(BM_MgetAnswerInPieces)->Args({10000, 1024})->Args({10000, 16});
BENCHMARK(BM_TakeResponse);

}  // namespace
}  // namespace korclient

BENCHMARK_MAIN();
