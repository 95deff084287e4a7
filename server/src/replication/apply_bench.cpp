// The replica's side of the stream without the socket: StreamApplier::consume of RECORDS
// messages of PUTs (8-byte keys and values, random keys), decoded, checked and applied to the
// table, as a replica does under a primary's full SET load. state.range(0): records per
// message (a primary's sender batches what the backlog holds); state.range(1): 1 for keys that
// are all new (the table grows, as with fresh keys), 0 for overwrites in a table of 1M keys.
// Items are records.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "coredb/htable.h"
#include "replication/applier.h"
#include "replication/position.h"
#include "replication/stream.h"
#include "writelog/record.h"

namespace kord::replication {
namespace {

constexpr std::uint64_t KEYS = 1'000'000;
constexpr std::uint64_t HISTORY = 7;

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

// `messages` RECORDS messages of `per` PUTs numbered from `first` on.
std::vector<std::vector<char>> stream(std::uint64_t first, std::size_t per, std::size_t messages,
                                      bool fresh) {
  XorShift rng{0x9e3779b97f4a7c15ULL};
  std::vector<std::vector<char>> out;
  std::vector<char> frames;
  std::uint64_t seq = first;
  for (std::size_t m = 0; m < messages; ++m) {
    frames.clear();
    for (std::size_t i = 0; i < per; ++i) {
      const std::string k = key_bytes(fresh ? rng.next() : rng.next() % KEYS);
      writelog::append_put(frames, seq++, k, k);
    }
    out.emplace_back();
    append_records(out.back(), 0, frames);
  }
  return out;
}

void BM_ConsumeRecords(benchmark::State& state) {
  const auto per = static_cast<std::size_t>(state.range(0));
  const bool fresh = state.range(1) != 0;
  const std::size_t messages = (std::size_t{1} << 20) / per;
  const auto msgs = stream(1, per, messages, fresh);
  std::uint64_t records = 0;
  for (auto _ : state) {
    // One pass over the messages into a table of its own (set up outside the timing).
    state.PauseTiming();
    auto table = std::make_unique<coredb::Coremap>();
    if (!fresh) {
      for (std::uint64_t i = 0; i < KEYS; ++i) {
        table->insert(coredb::Data(key_bytes(i)), coredb::Data(key_bytes(~i)));
      }
    }
    ReplicaPosition position{SavedPosition{HISTORY, 0}};
    std::atomic<std::uint64_t> primary_last{0};
    StreamApplier applier(*table, position, primary_last, "primary");
    std::vector<char> resume;
    append_resume(resume, Start{0, HISTORY, 1});
    if (!applier.consume(resume)) state.SkipWithError("the resume was refused");
    state.ResumeTiming();
    for (const auto& m : msgs) {
      auto used = applier.consume(m);
      if (!used || *used != m.size()) {
        state.SkipWithError("a message was refused");
        break;
      }
    }
    records += messages * per;
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(records));
}
BENCHMARK(BM_ConsumeRecords)
    ->ArgsProduct({{16, 256}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace kord::replication

BENCHMARK_MAIN();
