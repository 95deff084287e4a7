// Table throughput: GET/SET mixes over 1, 2, 4, 8 and all threads on a table of 1M entries
// (8-byte keys and values), the cost of SipHash against an unkeyed hash, the effect of the
// in-shard placement hash, loading an image of 1M entries, and the longest single insert while
// an empty table fills to 2M entries (the growth pause).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coredb/htable.h"
#include "coredb/shard.h"
#include "coredb/siphash.h"
#include "coredb/spin_rw_lock.h"

namespace kord::coredb {
namespace {

constexpr std::uint64_t ENTRIES = 1'000'000;

std::string key_bytes(std::uint64_t i) {
  std::string k(8, '\0');
  std::memcpy(k.data(), &i, 8);
  return k;
}

struct XorShift {
  std::uint64_t s;
  std::uint64_t next() noexcept {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

Coremap& shared_table() {
  static std::once_flag once;
  static std::unique_ptr<Coremap> table;
  std::call_once(once, [] {
    table = std::make_unique<Coremap>();
    for (std::uint64_t i = 0; i < ENTRIES; ++i) {
      table->insert(Data(key_bytes(i)), Data(key_bytes(~i)));
    }
  });
  return *table;
}

// state.range(0): percentage of GETs; the rest are SETs of existing keys.
void BM_TableMix(benchmark::State& state) {
  Coremap& t = shared_table();
  const std::uint64_t get_pct = static_cast<std::uint64_t>(state.range(0));
  XorShift rng{0x9e3779b97f4a7c15ULL * (static_cast<std::uint64_t>(state.thread_index()) + 1)};
  char k[8], v[8];
  for (auto _ : state) {
    const std::uint64_t r = rng.next();
    const std::uint64_t i = r % ENTRIES;
    std::memcpy(k, &i, 8);
    if ((r >> 40) % 100 < get_pct) {
      benchmark::DoNotOptimize(t.get(std::string_view(k, 8)));
    } else {
      std::memcpy(v, &r, 8);
      t.insert(Data(std::string_view(k, 8)), Data(std::string_view(v, 8)));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void thread_counts(benchmark::internal::Benchmark* b) {
  b->Arg(90)->Arg(50)->Arg(10);
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  for (int th : {1, 2, 4, 8}) {
    if (th < all) b->Threads(th);
  }
  b->Threads(all);
}
BENCHMARK(BM_TableMix)->Apply(thread_counts)->UseRealTime()->MinTime(0.5);

// --- hash cost -------------------------------------------------------------------------

std::uint64_t fast_hash(std::string_view s) noexcept {
  // Unkeyed multiply-xorshift over the bytes, a stand-in for any fast non-cryptographic hash.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 29);
}

void BM_HashSip(benchmark::State& state) {
  const SipKey key = random_sip_key();
  std::uint64_t i = 0;
  char k[8];
  for (auto _ : state) {
    std::memcpy(k, &i, 8);
    benchmark::DoNotOptimize(siphash24(key, std::string_view(k, 8)));
    ++i;
  }
}
BENCHMARK(BM_HashSip);

void BM_HashFast(benchmark::State& state) {
  std::uint64_t i = 0;
  char k[8];
  for (auto _ : state) {
    std::memcpy(k, &i, 8);
    benchmark::DoNotOptimize(fast_hash(std::string_view(k, 8)));
    ++i;
  }
}
BENCHMARK(BM_HashFast);

// Key equality by bytes, also against a HashedKey, for the variant maps below.
struct VariantKeyEq {
  using is_transparent = void;
  bool operator()(const Data& a, const Data& b) const noexcept { return a.view() == b.view(); }
  bool operator()(const HashedKey& a, const Data& b) const noexcept { return a.bytes == b.view(); }
  bool operator()(const Data& a, const HashedKey& b) const noexcept { return a.view() == b.bytes; }
};

// A copy of the table's structure (shards, spin locks, shard choice) over a general-purpose
// flat map, with the hash and the in-map placement as parameters, to compare GET rates with
// each.
enum class Placement { ROTATED, RAW_AVALANCHING, POST_MIXED };

template <bool SIP, Placement PLACE>
struct VariantTable {
  struct Hasher {
    using is_transparent = void;
    const VariantTable* t;
    std::uint64_t place(std::uint64_t h) const noexcept {
      return PLACE == Placement::ROTATED ? placement_hash(h, t->bits) : h;
    }
    std::size_t operator()(const HashedKey& k) const noexcept { return place(k.hash); }
    std::size_t operator()(const Data& d) const noexcept { return place(t->hash(d.view())); }
  };
  struct AvalanchingHasher : Hasher {
    using is_avalanching = void;
  };
  using H = std::conditional_t<PLACE == Placement::POST_MIXED, Hasher, AvalanchingHasher>;
  using Map = boost::unordered_flat_map<Data, Data, H, VariantKeyEq>;
  struct alignas(64) S {
    SpinRwLock lock;
    Map map;
  };

  explicit VariantTable(std::size_t shards)
      : bits(static_cast<unsigned>(std::countr_zero(shards))), key(random_sip_key()) {
    for (std::size_t i = 0; i < shards; ++i) {
      auto s = std::make_unique<S>();
      s->map = Map(0, H{Hasher{this}}, VariantKeyEq{});
      v.push_back(std::move(s));
    }
  }
  std::uint64_t hash(std::string_view b) const noexcept {
    return SIP ? siphash24(key, b) : fast_hash(b);
  }
  S& shard(std::uint64_t h) const { return *v[bits == 0 ? 0 : (h << 7) >> (64 - bits)]; }
  void insert(std::string_view k, std::string_view val) {
    S& s = shard(hash(k));
    WriteGuard g(s.lock);
    s.map.insert_or_assign(Data(k), Data(val));
  }
  bool get(std::string_view k) const {
    const std::uint64_t h = hash(k);
    S& s = shard(h);
    ReadGuard g(s.lock);
    auto it = s.map.find(HashedKey{k, h});
    if (it == s.map.end()) return false;
    Data copy = it->second;
    benchmark::DoNotOptimize(copy);
    return true;
  }

  unsigned bits;
  SipKey key;
  std::vector<std::unique_ptr<S>> v;
};

template <bool SIP, Placement PLACE>
void BM_VariantGet(benchmark::State& state) {
  static VariantTable<SIP, PLACE>* t = [] {
    auto* made = new VariantTable<SIP, PLACE>(shard_count_for(std::thread::hardware_concurrency()));
    for (std::uint64_t i = 0; i < ENTRIES; ++i) made->insert(key_bytes(i), key_bytes(~i));
    return made;
  }();
  XorShift rng{0x2545f4914f6cdd1dULL};
  char k[8];
  std::uint64_t found = 0;
  for (auto _ : state) {
    const std::uint64_t i = rng.next() % ENTRIES;
    std::memcpy(k, &i, 8);
    found += t->get(std::string_view(k, 8));
  }
  if (found != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("lookup missed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VariantGet<true, Placement::ROTATED>)->Name("BM_GetSip/rotated");
BENCHMARK(BM_VariantGet<true, Placement::POST_MIXED>)->Name("BM_GetSip/post_mixed");
BENCHMARK(BM_VariantGet<true, Placement::RAW_AVALANCHING>)->Name("BM_GetSip/raw");
BENCHMARK(BM_VariantGet<false, Placement::ROTATED>)->Name("BM_GetFast/rotated");

// --- loading ---------------------------------------------------------------------------

void BM_Deserialize1M(benchmark::State& state) {
  static const std::vector<char> image = shared_table().serialize();
  for (auto _ : state) {
    auto t = Coremap::deserialize(image);
    if (!t || (*t)->len() != ENTRIES) state.SkipWithError("bad load");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Deserialize1M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Serialize1M(benchmark::State& state) {
  const Coremap& t = shared_table();
  for (auto _ : state) benchmark::DoNotOptimize(t.serialize());
}
BENCHMARK(BM_Serialize1M)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- growth pauses ---------------------------------------------------------------------

// Fills an empty table with 2M entries (8-byte keys and values) on one thread and times every
// insert. max_us is the longest; over_100us counts the inserts above 100 us. On a shared machine
// a preempted insert also counts, so compare the counts as well as the maximum.
// The argument is the value size: 8-byte values make pairs the table keeps inline, 64-byte
// ones pairs in a block of their own, whose key a segment rebuild reads back to rehash it.
void BM_LongestInsertFill2M(benchmark::State& state) {
  constexpr std::uint64_t FILL = 2'000'000;
  std::string value_bytes(static_cast<std::size_t>(state.range(0)), 'v');
  using Clock = std::chrono::steady_clock;
  double max_us = 0, over = 0, p9999 = 0;
  std::vector<float> lat(FILL);
  for (auto _ : state) {
    Coremap t;
    char k[8];
    for (std::uint64_t i = 0; i < FILL; ++i) {
      std::memcpy(k, &i, 8);
      std::memcpy(value_bytes.data(), k, 8);
      Data key(std::string_view(k, 8)), value(value_bytes);
      const auto t0 = Clock::now();
      t.insert(std::move(key), std::move(value));
      lat[i] = std::chrono::duration<float, std::micro>(Clock::now() - t0).count();
    }
    if (t.len() != FILL) state.SkipWithError("lost entries");
    max_us = std::max(max_us, static_cast<double>(*std::max_element(lat.begin(), lat.end())));
    over +=
        static_cast<double>(std::count_if(lat.begin(), lat.end(), [](float l) { return l > 100; }));
    std::nth_element(lat.begin(), lat.begin() + FILL - FILL / 10000, lat.end());
    p9999 = std::max(p9999, static_cast<double>(lat[FILL - FILL / 10000]));
  }
  state.counters["max_us"] = max_us;
  state.counters["p99.99_us"] = p9999;
  state.counters["over_100us"] = over / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LongestInsertFill2M)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);

// Fills an empty table with 1M new entries (8-byte keys and values) from `state.range(0)`
// threads at once, each over keys of its own: what pipelined SETs of new keys do to a server's
// table, with every shard growing (segments split and freed) while the other threads insert.
void BM_FillFromEmpty(benchmark::State& state) {
  constexpr std::uint64_t FILL = 1'000'000;
  const auto threads = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    Coremap t;
    std::vector<std::thread> pool;
    for (std::uint64_t th = 0; th < threads; ++th) {
      pool.emplace_back([&t, th, threads] {
        char k[8];
        for (std::uint64_t i = th; i < FILL; i += threads) {
          std::memcpy(k, &i, 8);
          t.insert(Data(std::string_view(k, 8)), Data(std::string_view(k, 8)));
        }
      });
    }
    for (auto& worker : pool) worker.join();
    if (t.len() != FILL) state.SkipWithError("lost entries");
    state.PauseTiming();  // the table is freed outside the timing
    t.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * FILL));
}
BENCHMARK(BM_FillFromEmpty)
    ->Arg(1)
    ->Arg(4)
    ->Arg(static_cast<int>(std::thread::hardware_concurrency()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
}  // namespace kord::coredb

BENCHMARK_MAIN();
