// Cost of a local snapshot (write and rotation) and of restoring it, beside the background
// save of the same table: 1M entries with 8-byte keys and values (a 32 MB image), on the real
// file system in a scratch directory.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "coredb/coredb.h"
#include "diskstore/flush.h"
#include "diskstore/load.h"
#include "diskstore/paths.h"
#include "diskstore/snapshot.h"

namespace kord::diskstore {
namespace {

constexpr std::size_t ENTRIES = 1'000'000;
constexpr std::int64_t IMAGE_BYTES = 8 + ENTRIES * (16 + 8 + 8);

class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/kord_snapshot_bench_XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    previous_ = std::filesystem::current_path();
    dir_ = name;
    std::filesystem::current_path(dir_);
    std::filesystem::create_directories(DIR_REMOTE_SNAPSHOT);
  }
  ~ScratchDir() {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path previous_, dir_;
};

std::shared_ptr<coredb::Coremap> filled_table() {
  auto table = std::make_shared<coredb::Coremap>(ENTRIES);
  char key[9], value[9];
  for (std::size_t i = 0; i < ENTRIES; ++i) {
    std::snprintf(key, sizeof key, "%08zx", i);
    std::snprintf(value, sizeof value, "%08zx", ENTRIES - i);
    table->insert(coredb::Data(std::string_view(key, 8)), coredb::Data(std::string_view(value, 8)));
  }
  return table;
}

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

void BM_BackgroundSave(benchmark::State& state) {
  ScratchDir scratch;
  auto table = filled_table();
  for (auto _ : state) {
    if (!bgsave_blocking_section(*table)) state.SkipWithError("flush failed");
  }
  state.SetBytesProcessed(state.iterations() * IMAGE_BYTES);
}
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
