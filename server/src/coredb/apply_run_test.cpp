// Coremap::apply_run: the same table as insert() and remove() one after the other, in the
// changes' order (also across its windows and for one key changed twice), the same memory
// account, and readers that never see a change before an earlier one.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coredb/htable.h"
#include "memory/gauge.h"

namespace kord::coredb {
namespace {

// A change with owned bytes, so that a case can be written as a table.
struct Change {
  std::string key;
  std::optional<std::string> value;  // none: a removal
};

Change put(std::string k, std::string v) { return {std::move(k), std::move(v)}; }
Change del(std::string k) { return {std::move(k), std::nullopt}; }

std::vector<RunChange> views(const std::vector<Change>& changes) {
  std::vector<RunChange> out;
  for (const Change& c : changes) {
    out.push_back(RunChange{c.key, c.value ? std::string_view(*c.value) : std::string_view{},
                            !c.value.has_value()});
  }
  return out;
}

void one_by_one(Coremap& t, const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    if (c.value) {
      t.insert(Data(c.key), Data(*c.value));
    } else {
      t.remove(c.key);
    }
  }
}

std::map<std::string, std::string> contents(const Coremap& t) {
  std::map<std::string, std::string> out;
  t.for_each([&](const Data& k, const Data& v) {
    out.emplace(std::string(k.view()), std::string(v.view()));
  });
  return out;
}

std::string key_of(std::size_t i) { return "key-" + std::to_string(i); }
const std::string LONG_A(100, 'a');  // long values: pairs in blocks of their own
const std::string LONG_B(300, 'b');

// Many changes, past several windows: every key written twice (a long value, then a short one
// or a removal) with the second write one window or more after the first.
std::vector<Change> mixed(std::size_t keys) {
  std::vector<Change> out;
  for (std::size_t i = 0; i < keys; ++i) out.push_back(put(key_of(i), i % 2 ? LONG_A : "s"));
  for (std::size_t i = 0; i < keys; ++i) {
    if (i % 3 == 0) {
      out.push_back(del(key_of(i)));
    } else {
      out.push_back(put(key_of(i), i % 2 ? "t" : LONG_B));
    }
  }
  return out;
}

TEST(ApplyRun, MakesTheTableThatOneChangeAfterTheOtherMakes) {
  struct Case {
    const char* name;
    std::vector<Change> changes;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"puts in order",
       {put("a", "1"), put("b", "2"), put("c", "3")},
       {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"one key twice: the later write wins",
       {put("k", "old"), put("x", "1"), put("k", "new")},
       {{"k", "new"}, {"x", "1"}}},
      {"one key twice, long then short and short then long",
       {put("l", LONG_A), put("s", "1"), put("l", "2"), put("s", LONG_B)},
       {{"l", "2"}, {"s", LONG_B}}},
      {"a delete inside the run",
       {put("a", "1"), put("b", "2"), del("a"), put("c", "3")},
       {{"b", "2"}, {"c", "3"}}},
      {"a delete of an absent key changes nothing", {del("nothing"), put("a", "1")}, {{"a", "1"}}},
      {"put after delete comes back",
       {put("a", LONG_A), del("a"), put("a", "again")},
       {{"a", "again"}}},
      {"the same key many times, past a window",
       [] {
         std::vector<Change> v;
         for (int i = 0; i < 40; ++i)
           v.push_back(i % 5 == 4 ? del("k") : put("k", std::to_string(i)));
         v.push_back(put("k", "last"));
         return v;
       }(),
       {{"k", "last"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Coremap t;
    t.insert(Data("untouched"), Data("u"));
    t.apply_run(views(c.changes));
    auto want = c.want;
    want.emplace("untouched", "u");
    EXPECT_EQ(contents(t), want);
    EXPECT_EQ(t.len(), want.size());
  }
}

// Thousands of keys: segments split and grow inside the runs; runs of every length up to past
// a window.
TEST(ApplyRun, GrowsTheTableAsInsertsDo) {
  const std::vector<Change> changes = mixed(20000);
  Coremap reference;
  one_by_one(reference, changes);
  const auto want = contents(reference);
  for (std::size_t run : {std::size_t{1}, std::size_t{7}, Coremap::RUN_WINDOW,
                          Coremap::RUN_WINDOW + 1, std::size_t{1000}}) {
    SCOPED_TRACE(run);
    Coremap t;
    const auto all = views(changes);
    for (std::size_t at = 0; at < all.size(); at += run) {
      t.apply_run(std::span<const RunChange>(all).subspan(at, std::min(run, all.size() - at)));
    }
    EXPECT_EQ(contents(t), want);
    EXPECT_EQ(t.len(), reference.len());
  }
}

// What a table holds counts against the memory limit: a run must charge and give back what
// the single writes do, to the table's exact figure and to the process's gauge.
TEST(ApplyRun, ChargesTheMemoryThatOneChangeAfterTheOtherCharges) {
  const std::vector<Change> changes = mixed(5000);
  const std::int64_t gauge_before = memory::table_bytes();
  memory::set_limit(std::uint64_t{1} << 40);  // a limit in force, far above what this uses
  {
    Coremap reference;
    one_by_one(reference, changes);
    // Hashed alike, so that both lay their segments out alike.
    const std::unique_ptr<Coremap> sibling = reference.empty_sibling();
    Coremap& t = *sibling;
    t.apply_run(views(changes));
    EXPECT_EQ(t.memory_bytes(), reference.memory_bytes());
    const std::int64_t exact = t.memory_bytes() + reference.memory_bytes();
    const std::int64_t lag = 2 * static_cast<std::int64_t>(t.shard_count()) * memory::TABLE_STEP;
    EXPECT_NEAR(static_cast<double>(memory::table_bytes() - gauge_before),
                static_cast<double>(exact), static_cast<double>(lag));
    // Removing everything in a run gives the pairs' blocks back.
    std::vector<Change> gone;
    for (const auto& [k, v] : contents(t)) gone.push_back(del(k));
    t.apply_run(views(gone));
    EXPECT_EQ(t.len(), 0u);
    one_by_one(reference, gone);
    EXPECT_EQ(t.memory_bytes(), reference.memory_bytes());
  }
  memory::set_limit(0);
  EXPECT_EQ(memory::table_bytes(), gauge_before);
}

// Change j writes j to key j % KEYS. A reader that reads v from one key and then w from another
// must find there at least the last number below v written to it: every change before v was
// made before v could be seen.
TEST(ApplyRun, AReaderThatSeesAChangeSeesEveryEarlierOne) {
  constexpr std::uint64_t KEYS = 64;
  constexpr std::uint64_t CHANGES = 300000;
  std::vector<std::string> keys;
  for (std::uint64_t k = 0; k < KEYS; ++k) keys.push_back(key_of(k));
  Coremap t;
  for (const std::string& k : keys) t.insert(Data(k), Data("0"));
  auto number = [&](std::uint64_t k) { return std::stoull(std::string(t.get(keys[k])->view())); };
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> violations{0};
  std::thread reader([&] {
    std::uint64_t s = 88172645463325252ULL;
    while (!done.load(std::memory_order_acquire)) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      const std::uint64_t x = s % KEYS;
      const std::uint64_t y = (x + 1 + (s >> 32) % (KEYS - 1)) % KEYS;
      const std::uint64_t v = number(x);
      const std::uint64_t w = number(y);
      if (v < 2) continue;
      // The last number below v that went to key y, if any.
      const std::uint64_t below = v - 1;
      std::uint64_t want = below - below % KEYS + y;
      if (want > below) want = want < KEYS ? 0 : want - KEYS;
      if (w < want) violations.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::vector<std::string> values;
  std::vector<RunChange> run;
  for (std::uint64_t j = 1; j <= CHANGES; j += 64) {
    values.clear();
    run.clear();
    for (std::uint64_t i = j; i < j + 64; ++i) values.push_back(std::to_string(i));
    for (std::uint64_t i = j; i < j + 64; ++i) {
      run.push_back(RunChange{keys[i % KEYS], values[i - j], false});
    }
    t.apply_run(run);
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(violations.load(), 0u);
}

}  // namespace
}  // namespace kord::coredb
