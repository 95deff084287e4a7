// Cost of the data-file flush and of the start-up load for a table of 1M entries with 8-byte
// keys and values (a 32 MB image), on the real file system in a scratch directory.

#include <benchmark/benchmark.h>

#include "diskstore/bench_table.h"
#include "diskstore/flush.h"
#include "diskstore/load.h"

namespace kord::diskstore {
namespace {

using bench::ENTRIES;
using bench::filled_table;
using bench::ScratchDir;

void BM_FlushDataFile(benchmark::State& state) { bench::flush_filled_table(state); }
BENCHMARK(BM_FlushDataFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadDataFile(benchmark::State& state) {
  ScratchDir scratch;
  if (!bgsave_blocking_section(*filled_table())) state.SkipWithError("flush failed");
  for (auto _ : state) {
    auto table = load_table(std::nullopt);
    if (!table || (*table)->len() != ENTRIES) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_LoadDataFile)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kord::diskstore

BENCHMARK_MAIN();
