// Cost of a local snapshot (write and rotation) and of restoring it, beside the background
// save of the same table: 1M entries with 8-byte keys and values (a 32 MB image), on the real
// file system in a scratch directory.

#include <benchmark/benchmark.h>

#include <ctime>

#include "coredb/coredb.h"
#include "diskstore/bench_table.h"
#include "diskstore/load.h"
#include "diskstore/snapshot.h"

namespace kord::diskstore {
namespace {

using bench::ENTRIES;
using bench::filled_table;
using bench::IMAGE_BYTES;
using bench::ScratchDir;

// Each iteration is one second later, so every snapshot gets a name of its own and, with
// atmost 2, each from the third on also deletes one.
void BM_LocalSnapshot(benchmark::State& state) {
  ScratchDir scratch;
  const auto atmost = static_cast<std::uint64_t>(state.range(0));
  coredb::CoreDB db(filled_table(), atmost);
  std::time_t now = 1714564800;
  auto engine = SnapshotEngine::create(atmost, db, [&now] { return now; });
  if (!engine) state.SkipWithError("engine failed");
  for (auto _ : state) {
    ++now;
    if (!engine->mksnap()) state.SkipWithError("snapshot failed");
  }
  state.SetBytesProcessed(state.iterations() * IMAGE_BYTES);
}
// Argument: atmost (0 keeps every snapshot, so no deletion is timed).
BENCHMARK(BM_LocalSnapshot)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BackgroundSave(benchmark::State& state) { bench::flush_filled_table(state); }
BENCHMARK(BM_BackgroundSave)->Unit(benchmark::kMillisecond)->Iterations(5);

// The start-up load of a snapshot through --restore.
void BM_RestoreSnapshot(benchmark::State& state) {
  ScratchDir scratch;
  {
    coredb::CoreDB db(filled_table(), 2);
    auto engine = SnapshotEngine::create(2, db, [] { return std::time_t{1714564800}; });
    if (!engine || !engine->mksnap()) state.SkipWithError("snapshot failed");
  }
  for (auto _ : state) {
    auto table = load_table(std::string("20240501-120000.snapshot"));
    if (!table || (*table)->len() != ENTRIES) state.SkipWithError("restore failed");
  }
  state.SetBytesProcessed(state.iterations() * IMAGE_BYTES);
}
BENCHMARK(BM_RestoreSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kord::diskstore

BENCHMARK_MAIN();
