#include "coredb/htable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "coredb/processors.h"
#include "coredb/shard.h"
#include "testing/numbered.h"

namespace kord::coredb {
namespace {

using kord::testing::numbered;

// Builds a value that identifies its key: "k1" gives "k1:k1:k1:k1:", so bytes from another key's
// value are noticed.
std::string repeated(const std::string& k) {
  std::string s;
  for (int i = 0; i < 4; ++i) (s += k) += ':';
  return s;
}

Data D(std::string_view s) { return Data(s); }

// GoogleTest constructs a new fixture object per test, so each test starts with an empty table.
class TableTest : public ::testing::Test {
 protected:
  void set(std::string_view k, std::string_view v) { table.insert(D(k), D(v)); }
  // Copies the value out, and keeps an absent key (nullopt) distinct from an empty value ("").
  std::optional<std::string> get(std::string_view k) const {
    auto v = table.get(k);
    if (!v) return std::nullopt;
    return std::string(v->view());
  }
  // Collecting into a set makes comparisons independent of the order get_keys returns, but also
  // folds duplicates.
  std::set<std::string> keys(std::uint64_t count) const {
    std::set<std::string> out;
    for (const Data& k : table.get_keys(count)) out.emplace(k.view());
    return out;
  }

  Coremap table;
};

TEST_F(TableTest, TrueIfInsertStoresOnlyWhenAbsent) {
  EXPECT_TRUE(table.true_if_insert(D("k"), D("first")));
  EXPECT_EQ(get("k"), "first");
  EXPECT_FALSE(table.true_if_insert(D("k"), D("second")));
  EXPECT_EQ(get("k"), "first");
  EXPECT_EQ(table.len(), 1u);
}

TEST_F(TableTest, TrueIfUpdateChangesOnlyWhenPresent) {
  EXPECT_FALSE(table.true_if_update(D("k"), D("v")));
  EXPECT_FALSE(table.contains("k"));
  EXPECT_EQ(table.len(), 0u);
  set("k", "old");
  EXPECT_TRUE(table.true_if_update(D("k"), D("new")));
  EXPECT_EQ(get("k"), "new");
  EXPECT_EQ(table.len(), 1u);
}

TEST_F(TableTest, InsertReplacesAndReturnsThePreviousValue) {
  EXPECT_EQ(table.insert(D("k"), D("one")), std::nullopt);
  auto old = table.insert(D("k"), D("two"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->view(), "one");
  EXPECT_EQ(get("k"), "two");
  EXPECT_EQ(table.len(), 1u);
}

TEST_F(TableTest, ReplacingWritesKeepTheKeyAndReplaceOnlyTheValue) {
  // The table stores its own copy of a key (a long one in the block with its value), so the
  // stored key is kept as bytes: a replacing write leaves one entry under the same key. Keys
  // on both sides of the inline limit, with values on both sides of it.
  for (const std::size_t key_size : {std::size_t{8}, std::size_t{40}}) {
    // Each key size meets both final values, and the value shrinks or grows on the way: 2 bytes,
    // 30, then 2 or 70. The removal at the end empties the table, so the next combination starts
    // with a real insert.
    for (const std::string& v2 : {std::string("v2"), std::string(70, 'w')}) {
      const std::string key(key_size, 'k');
      table.insert(D(key), D("v0"));
      table.insert(D(key), D(std::string(30, 'v')));
      EXPECT_TRUE(table.true_if_update(D(key), D(v2)));
      EXPECT_EQ(table.len(), 1u);
      auto removed = table.remove(key);
      ASSERT_TRUE(removed.has_value());
      EXPECT_EQ(removed->first.view(), key);
      EXPECT_EQ(removed->second.view(), v2);
      EXPECT_EQ(table.len(), 0u);
    }
  }
}

TEST_F(TableTest, RemoveReturnsThePairOrNothing) {
  EXPECT_EQ(table.remove("absent"), std::nullopt);
  set("k", "v");
  auto r = table.remove("k");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first.view(), "k");
  EXPECT_EQ(r->second.view(), "v");
  EXPECT_FALSE(table.contains("k"));
  EXPECT_EQ(table.remove("k"), std::nullopt);
}

TEST_F(TableTest, EmptyKeyAndEmptyValueAreOrdinaryEntries) {
  EXPECT_TRUE(table.true_if_insert(D(""), D("")));
  EXPECT_TRUE(table.contains(""));
  EXPECT_EQ(get(""), "");
  // The explicit length matters: without it the view would stop at the NUL, become the empty key
  // and be found.
  EXPECT_FALSE(table.contains(std::string_view("\0", 1)));
  EXPECT_TRUE(table.remove("").has_value());
  EXPECT_FALSE(table.contains(""));
}

TEST_F(TableTest, LookupsByBytesFindKeysOfEveryLength) {
  // The keys are all 'x', so each is a prefix of the longer ones and only the length tells them
  // apart. Storing the length as the value exposes a lookup that lands on the wrong entry.
  for (std::size_t len : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 100u}) {
    std::string k(len, 'x');
    set(k, std::to_string(len));
  }
  for (std::size_t len : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 100u}) {
    EXPECT_EQ(get(std::string(len, 'x')), std::to_string(len)) << len;
  }
  EXPECT_EQ(table.len(), 8u);
}

TEST_F(TableTest, ValueStaysReadableAfterAnotherThreadRemovesTheKey) {
  const std::string value(1000, 'v');
  set("k", value);
  // Taken before the other thread starts. That thread then removes the key and writes another
  // value of the same size, so a freed block could be reused and show 'w' bytes here.
  auto held = table.get("k");
  ASSERT_TRUE(held.has_value());
  std::thread([this] {
    table.remove("k");
    table.insert(D("k"), D(std::string(1000, 'w')));
    table.remove("k");
  }).join();
  EXPECT_EQ(held->view(), value);
}

TEST_F(TableTest, GetKeysTakesUpToCount) {
  EXPECT_TRUE(table.get_keys(5).empty());
  set("a", "1");
  set("b", "2");
  set("c", "3");
  EXPECT_TRUE(table.get_keys(0).empty());
  EXPECT_EQ(keys(10), (std::set<std::string>{"a", "b", "c"}));
  // Which two of the three keys come back is left open; they must only differ and be present.
  const auto two = table.get_keys(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0], two[1]);
  for (const Data& k : two) EXPECT_TRUE(table.contains(k));
}

TEST_F(TableTest, GetKeysWithAHugeCountReservesOnlyTheTable) {
  set("a", "1");
  // Reserving the requested count as it stands would throw, so the reservation has to be capped by
  // the number of entries, here 1.
  const auto all = table.get_keys(UINT64_MAX);
  EXPECT_EQ(all.size(), 1u);
  EXPECT_LE(all.capacity(), 1u);
}

TEST_F(TableTest, ClearEmptiesEveryShardAndTheTableStaysUsable) {
  // With at least 256 shards, 1000 keys average at most about four per shard, so clearing only
  // some shards would leave entries behind.
  for (int i = 0; i < 1000; ++i) set(numbered("key", i), "v");
  EXPECT_EQ(table.len(), 1000u);
  table.clear();
  EXPECT_EQ(table.len(), 0u);
  EXPECT_FALSE(table.contains("key1"));
  set("key1", "again");
  EXPECT_EQ(get("key1"), "again");
}

TEST_F(TableTest, ForEachVisitsEveryEntryOnce) {
  std::set<std::string> want;
  for (int i = 0; i < 500; ++i) {
    set(numbered("k", i), numbered("v", i));
    want.insert(numbered("k", i));
  }
  std::set<std::string> seen;
  // Counted apart from `seen`, because the set would hide an entry visited twice.
  std::size_t calls = 0;
  table.for_each([&](const Data& k, const Data& v) {
    ++calls;
    seen.emplace(k.view());
    EXPECT_EQ(v.view().substr(1), k.view().substr(1));
  });
  EXPECT_EQ(calls, 500u);
  EXPECT_EQ(seen, want);
}

TEST(TableSizing, ShardCountIsTheNextPowerOfTwoOfFourPerProcessorAndAtLeastTheMinimum) {
  // Four per processor, rounded up: 64 gives exactly 256, 65 gives 260 and so 512, 129 gives 516
  // and so 1024. For 0 and 1 the minimum of 256 applies.
  const std::pair<unsigned, std::size_t> cases[] = {{0, 256},   {1, 256},   {64, 256},  {65, 512},
                                                    {100, 512}, {128, 512}, {129, 1024}};
  for (auto [procs, shards] : cases) EXPECT_EQ(shard_count_for(procs), shards) << procs;
  EXPECT_EQ(Coremap().shard_count(), shard_count_for(available_processors()));
}

TEST(TableSizing, PreSizedTableHoldsItsEntries) {
  Coremap t(10000);
  for (int i = 0; i < 10000; ++i) t.insert(D(std::to_string(i)), D("v"));
  EXPECT_EQ(t.len(), 10000u);
}

// Within one shard the shard bits are constant; the hash the shard's map sees must still spread
// over its top byte (placement) and its low byte (the per-slot filter).
TEST(TablePlacement, KeysOfOneShardSpreadOverTheMapsHashBits) {
  // A fixed key makes the hashes, and so the result, the same on every run.
  const SipKey key{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  for (unsigned bits : {0u, 3u, 6u, 8u}) {
    SCOPED_TRACE(bits);
    std::bitset<256> top, low;
    int in_shard = 0;
    // Only accepted keys count towards the 20000; with 8 bits about one in 256 passes, so some
    // five million strings are hashed.
    for (int i = 0; in_shard < 20000; ++i) {
      const std::uint64_t h = siphash24(key, std::to_string(i));
      // Same bits as Impl::shard_index, keeping the keys of shard 1. Zero bits means a single
      // shard and must skip the shift, since shifting a 64-bit value by 64 is undefined.
      if (bits != 0 && ((h << 7) >> (64 - bits)) != 1) continue;
      ++in_shard;
      const std::uint64_t p = placement_hash(h, bits);
      top.set(p >> 56);
      low.set(p & 0xff);
    }
    // 20000 keys over 256 byte values is about 78 each, so an evenly spread hash leaves no value
    // unseen.
    EXPECT_EQ(top.count(), 256u);
    EXPECT_EQ(low.count(), 256u);
  }
}

// `threads` threads race true_if_insert over the same `keys` keys, each walking them from a
// different start to meet the others head on: every key has exactly one winner, whose value
// it keeps.
void expect_one_winner_per_key(int threads_count, int keys) {
  Coremap t;
  std::vector<std::vector<int>> won(threads_count);
  // Holds the threads back until all have been created, so that they really overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int id = 0; id < threads_count; ++id) {
    threads.emplace_back([&, id] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < keys; ++k) {
        // With 8 threads and 20000 keys, thread 3 starts at key 7500 and wraps around to cover
        // them all.
        const int key = (k + id * (keys / threads_count)) % keys;
        if (t.true_if_insert(D(numbered("key:", key)), D(std::to_string(id)))) {
          won[id].push_back(key);
        }
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  std::vector<int> winners(keys, 0);
  for (int id = 0; id < threads_count; ++id) {
    for (int key : won[id]) {
      ++winners[key];
      // Nothing removes keys here, so a won key must be present and still carry its winner's id.
      ASSERT_EQ(t.get(numbered("key:", key))->view(), std::to_string(id));
    }
  }
  // Counting the exact ones catches both a key nobody won (0) and a key won twice (2).
  EXPECT_EQ(std::count(winners.begin(), winners.end(), 1), keys);
  EXPECT_EQ(t.len(), std::size_t(keys));
}

TEST(TableConcurrency, TrueIfInsertHasExactlyOneWinnerPerKey) {
  expect_one_winner_per_key(8, 20000);
}

// Enough keys that the shards split many times while the threads race.
TEST(TableConcurrency, TrueIfInsertHasOneWinnerPerKeyWhileShardsSplit) {
  expect_one_winner_per_key(6, 300000);
}

TEST(TableConcurrency, ReadersAndWritersOnSharedKeysKeepEntriesWhole) {
  Coremap t;
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      // A third of the steps remove, shifted by writer: at i = 0 writers 0 and 3 remove the key
      // while 1 and 2 insert it.
      for (int i = 0; i < 20000; ++i) {
        const std::string k = numbered("k", i % 64);
        // The value repeats the key, long enough to live on the heap.
        if ((i + w) % 3 == 0) {
          t.remove(k);
        } else {
          t.insert(D(k), D(repeated(k)));
        }
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; !stop.load() && i < 200000; ++i) {
        const std::string k = numbered("k", i % 64);
        // A missing key is normal while writers remove; only a value that doesn't match its key
        // counts as torn.
        if (auto v = t.get(k); v && v->view() != repeated(k)) ++torn;
      }
    });
  }
  // The writers are threads 0 to 3 and must finish before `stop` is set, or the readers could quit
  // while writes are still going on.
  for (int w = 0; w < 4; ++w) threads[w].join();
  stop.store(true);
  for (std::size_t i = 4; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(torn.load(), 0);
  // The interleaving decides which keys survive, so only the upper bound of 64 distinct keys is
  // certain.
  EXPECT_LE(t.len(), 64u);
}

}  // namespace
}  // namespace kord::coredb

namespace kord::coredb {
namespace {

// A replica swaps in a table it filled on the side: afterwards every key is found through the
// live table (the shards hash alike), the old entries are in the sibling, and both tables keep
// working (each shard points at its own hashing state).
TEST(TableReplace, SwapsInASiblingsContentsWhole) {
  Coremap live;
  for (int i = 0; i < 500; ++i) live.insert(Data(kord::testing::numbered("old", i)), Data("o"));
  auto fresh = live.empty_sibling();
  for (int i = 0; i < 2000; ++i) fresh->insert(Data(kord::testing::numbered("new", i)), Data("n"));
  live.replace_at_once(*fresh);
  EXPECT_EQ(live.len(), 2000u);
  EXPECT_EQ(fresh->len(), 500u);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(live.contains(kord::testing::numbered("new", i))) << i;
  }
  EXPECT_FALSE(live.contains(kord::testing::numbered("old", 1)));
  EXPECT_TRUE(fresh->contains(kord::testing::numbered("old", 1)));
  // Growth after the swap uses the live table's own state; the sibling can go first.
  fresh.reset();
  for (int i = 2000; i < 20000; ++i) live.insert(Data(kord::testing::numbered("new", i)), Data("n"));
  EXPECT_EQ(live.len(), 20000u);
  EXPECT_TRUE(live.contains(kord::testing::numbered("new", 19999)));
}

TEST(TableReplace, ShardVisitsCoverTheTableOnce) {
  Coremap table;
  for (int i = 0; i < 3000; ++i) table.insert(Data(kord::testing::numbered("k", i)), Data("v"));
  std::set<std::string> seen;
  std::size_t visits = 0;
  for (std::size_t s = 0; s < table.shard_count(); ++s) {
    table.for_each_in_shard(s, [&](const Data& key, const Data&) {
      seen.emplace(key.view());
      ++visits;
    });
  }
  EXPECT_EQ(visits, 3000u);
  EXPECT_EQ(seen.size(), 3000u);
}

}  // namespace
}  // namespace kord::coredb
