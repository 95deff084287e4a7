// Cost of the data-file flush and of the start-up load for a table of 1M entries with 8-byte
// keys and values (a 24 MB image), on the real file system in a scratch directory.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "diskstore/flush.h"
#include "diskstore/load.h"
#include "diskstore/paths.h"

namespace kord::diskstore {
namespace {

constexpr std::size_t ENTRIES = 1'000'000;

// Runs the benchmark inside a fresh scratch directory holding the data tree.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/kord_flush_bench_XXXXXX";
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

void BM_FlushDataFile(benchmark::State& state) {
  ScratchDir scratch;
  auto table = filled_table();
  for (auto _ : state) {
    if (!bgsave_blocking_section(*table)) state.SkipWithError("flush failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 24'000'008);
}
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
