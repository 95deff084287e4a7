// The in-memory query path: parse + dispatch + answer for GET and SET of 8-byte keys and
// values on one thread. Besides ns/op, each benchmark reports heap allocations per query,
// counted by the replaced global operator new below.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "coredb/coredb.h"
#include "coredb/data.h"
#include "coredb/htable.h"
#include "memory/gauge.h"
#include "protocol/parser.h"
#include "queryengine/queryengine.h"
#include "resp/output.h"

// The replacements below pair malloc with free on purpose; once inlined, GCC sees a `new`
// expression's pointer reaching free() and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kord::coredb::CoreDB;
using kord::coredb::Coremap;
using kord::coredb::Data;

// "*1\n_3\n+3\nSET\n+8\nKKKKKKKK\n+8\nVVVVVVVV\n" and the GET form; the key's 8 bytes are
// rewritten in place, so building the next packet allocates nothing.
constexpr std::size_t KEY_OFFSET = 16;
std::string set_packet() { return "*1\n_3\n+3\nSET\n+8\n00000000\n+8\nvalue---\n"; }
std::string get_packet() { return "*1\n_2\n+3\nGET\n+8\n00000000\n"; }

void write_key(std::string& packet, std::uint64_t n) {
  for (std::size_t i = 0; i < 8; ++i) {
    packet[KEY_OFFSET + 7 - i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
}

std::string key_text(std::uint64_t n) {
  std::string packet = get_packet();
  write_key(packet, n);
  return packet.substr(KEY_OFFSET, 8);
}

// One query through the whole in-memory path; the answer is dropped like a sent buffer.
void answer(const CoreDB& db, kord::resp::ProtocolConnectionExt& con, const std::string& packet) {
  auto parsed = kord::protocol::parse(std::span<const char>(packet.data(), packet.size()));
  if (!parsed) std::abort();
  kord::queryengine::execute_query(db, std::move(parsed->query), con);
  benchmark::DoNotOptimize(con.pending().data());
  con.clear();
}

void report(benchmark::State& state, std::uint64_t allocs_before) {
  const auto allocs = allocations.load(std::memory_order_relaxed) - allocs_before;
  state.counters["allocs_per_query"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

constexpr std::uint64_t GET_KEYS = 1 << 16;

void fill(const CoreDB& db, std::uint64_t keys) {
  for (std::uint64_t i = 0; i < keys; ++i)
    db.table().insert(Data(key_text(i)), Data(std::string_view("value---")));
}

// Answers `packet` over and over against a table filled with GET_KEYS keys, cycling the key.
void answer_over_filled_table(benchmark::State& state, std::string packet) {
  CoreDB db(std::make_shared<Coremap>(GET_KEYS));
  fill(db, GET_KEYS);
  kord::resp::ProtocolConnectionExt con;
  std::uint64_t n = 0;
  const auto before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    write_key(packet, n++ % GET_KEYS);
    answer(db, con, packet);
  }
  report(state, before);
}

void BM_Get(benchmark::State& state) { answer_over_filled_table(state, get_packet()); }
BENCHMARK(BM_Get);

// Every SET inserts a new key; the table is emptied (outside the timing) every SET_KEYS
// queries so that memory stays bounded however many iterations the library picks.
constexpr std::uint64_t SET_KEYS = 1 << 20;

void BM_SetNewKey(benchmark::State& state) {
  CoreDB db(std::make_shared<Coremap>(SET_KEYS));
  kord::resp::ProtocolConnectionExt con;
  std::string packet = set_packet();
  std::uint64_t n = 0;
  std::uint64_t paused_allocs = 0;
  const auto before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (n == SET_KEYS) {
      state.PauseTiming();
      const auto at = allocations.load(std::memory_order_relaxed);
      db.table().clear();
      paused_allocs += allocations.load(std::memory_order_relaxed) - at;
      n = 0;
      state.ResumeTiming();
    }
    write_key(packet, n++);
    answer(db, con, packet);
  }
  report(state, before + paused_allocs);
}
BENCHMARK(BM_SetNewKey);

// The same with a memory limit far above what the table reaches: every SET then also reads the
// process's account against the write mark.
void BM_SetNewKeyUnderLimit(benchmark::State& state) {
  kord::memory::set_limit(std::uint64_t{1} << 40);
  BM_SetNewKey(state);
  kord::memory::set_limit(0);
}
BENCHMARK(BM_SetNewKeyUnderLimit);

// SET of a key that is already there: the lookup and the OVERWRITE_ERR answer.
void BM_SetExistingKey(benchmark::State& state) {
  answer_over_filled_table(state, set_packet());
}
BENCHMARK(BM_SetExistingKey);

}  // namespace

BENCHMARK_MAIN();
