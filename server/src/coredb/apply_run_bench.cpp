// A replica's way of writing: a long stream of SETs of random keys (8-byte keys and values) on
// one thread, applied one insert() at a time against apply_run() in runs of several sizes, as
// overwrites in a table of 1M entries and as new keys into a table that grows. Items are
// changes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coredb/htable.h"

namespace kord::coredb {
namespace {

constexpr std::uint64_t ENTRIES = 1'000'000;
constexpr std::size_t STREAM = 1 << 20;  // changes in one pass of the overwrite benchmarks
constexpr std::size_t FILL = 500'000;    // new keys per iteration of the fill benchmarks

std::string key_bytes(std::uint64_t i) {
  std::string k(8, '\0');
  std::memcpy(k.data(), &i, 8);
  return k;
}

// `n` random keys below `below` (distinct enough for a fill when `below` is 2^64).
std::vector<std::string> random_keys(std::size_t n, std::uint64_t below, std::uint64_t seed) {
  std::vector<std::string> keys;
  keys.reserve(n);
  std::uint64_t s = seed;
  for (std::size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    keys.push_back(key_bytes(below == 0 ? s : s % below));
  }
  return keys;
}

std::unique_ptr<Coremap> filled_table() {
  auto t = std::make_unique<Coremap>();
  for (std::uint64_t i = 0; i < ENTRIES; ++i) t->insert(Data(key_bytes(i)), Data(key_bytes(~i)));
  return t;
}

// Applies keys[0 .. n) as SETs (key as value) one insert() at a time, or (run > 0) in calls of
// `run` changes.
void apply(Coremap& t, const std::vector<std::string>& keys, std::size_t& at, std::size_t n,
           std::size_t run, std::vector<RunChange>& changes) {
  if (run == 0) {
    for (std::size_t i = 0; i < n; ++i) {
      t.insert(Data(keys[at]), Data(keys[at]));
      if (++at == keys.size()) at = 0;
    }
    return;
  }
  changes.resize(run);
  for (std::size_t done = 0; done < n; done += run) {
    for (std::size_t i = 0; i < run; ++i) {
      changes[i] = RunChange{keys[at], keys[at], false};
      if (++at == keys.size()) at = 0;
    }
    t.apply_run(changes);
  }
}

// Overwrites in a table of 1M entries. state.range(0): changes per call (0: insert()).
void BM_Overwrite(benchmark::State& state) {
  const auto keys = random_keys(STREAM, ENTRIES, 0x9e3779b97f4a7c15ULL);
  auto t = filled_table();
  const auto run = static_cast<std::size_t>(state.range(0));
  std::vector<RunChange> changes;
  std::size_t at = 0;
  for (auto _ : state) apply(*t, keys, at, 1024, run, changes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1024));
}
BENCHMARK(BM_Overwrite)->Arg(0)->Arg(4)->Arg(16)->Arg(64)->MinTime(1.0);

// New keys into an empty table, which grows to FILL entries (a replica while a primary loads
// fresh keys). state.range(0) as above.
void BM_Fill(benchmark::State& state) {
  const auto keys = random_keys(FILL, 0, 0x2545f4914f6cdd1dULL);
  const auto run = static_cast<std::size_t>(state.range(0));
  std::vector<RunChange> changes;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = std::make_unique<Coremap>();
    state.ResumeTiming();
    std::size_t at = 0;
    apply(*t, keys, at, FILL, run, changes);
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * FILL));
}
BENCHMARK(BM_Fill)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace kord::coredb

BENCHMARK_MAIN();
