#pragma once
// Benchmark helpers: a table of ENTRIES entries with 8-byte keys and values, a scratch
// working directory holding the data tree, and the timed flush of that table (which the
// snapshot benchmarks also report, beside their own). Header-only; for the benchmark
// executables.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "coredb/coredb.h"
#include "diskstore/flush.h"
#include "diskstore/paths.h"

namespace kord::diskstore::bench {

inline constexpr std::size_t ENTRIES = 1'000'000;
// The table's image: the entry count, then per entry two 8-byte lengths, the key and the value.
inline constexpr std::int64_t IMAGE_BYTES = 8 + ENTRIES * (8 + 8 + 8 + 8);

// Keys are the entry numbers in hex, values count down, so every key and value is 8 bytes.
inline std::shared_ptr<coredb::Coremap> filled_table() {
  auto table = std::make_shared<coredb::Coremap>(ENTRIES);
  char key[9], value[9];
  for (std::size_t i = 0; i < ENTRIES; ++i) {
    std::snprintf(key, sizeof key, "%08zx", i);
    std::snprintf(value, sizeof value, "%08zx", ENTRIES - i);
    table->insert(coredb::Data(std::string_view(key, 8)), coredb::Data(std::string_view(value, 8)));
  }
  return table;
}

// A fresh temporary directory, holding the data tree, is the working directory while this
// lives; it is removed afterwards. Aborts when the directory cannot be made.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/kord_diskstore_bench_XXXXXX";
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
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

 private:
  std::filesystem::path previous_, dir_;
};

// Times the crash-safe flush of the filled table into a scratch directory.
inline void flush_filled_table(benchmark::State& state) {
  ScratchDir scratch;
  auto table = filled_table();
  for (auto _ : state) {
    if (!bgsave_blocking_section(*table)) state.SkipWithError("flush failed");
  }
  state.SetBytesProcessed(state.iterations() * IMAGE_BYTES);
}

}  // namespace kord::diskstore::bench
