#include "coredb/shard_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coredb/htable.h"
#include "testing/numbered.h"

namespace kord::coredb {
namespace {

using kord::testing::numbered;

// One shard's table on its own, with a fixed hash key, and small verbs over it.
class ShardTableTest : public ::testing::Test {
 protected:
  ShardTableTest() { hs.key = SipKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}; }

  std::uint64_t hash(std::string_view k) const { return siphash24(hs.key, k); }
  bool put(const std::string& k, const std::string& v) {
    Pair pair(k, v);
    SpentSegment spent;
    auto [e, inserted] = table.try_emplace(hash(k), pair, spent);
    if (!inserted) e.exchange(std::move(pair));
    return inserted;
  }
  std::optional<std::string> get(const std::string& k) const {
    const PairRef e = table.find(hash(k), k);
    if (e.entry == nullptr) return std::nullopt;
    return std::string(e.view().value());
  }
  bool remove(const std::string& k) {
    Pair gone;
    return table.take(hash(k), k, gone);
  }
  double fill() const {
    return static_cast<double>(table.size()) / static_cast<double>(table.slot_count());
  }

  ShardHashState hs;
  ShardTable table{&hs};
};

TEST_F(ShardTableTest, SegmentsSplitAndEveryKeyStaysFindable) {
  constexpr int KEYS = 20000;  // about 25 full segments
  for (int i = 0; i < KEYS; ++i) ASSERT_TRUE(put(numbered("k", i), numbered("v", i)));
  EXPECT_EQ(table.size(), std::size_t{KEYS});
  EXPECT_GE(table.segment_count(), 16u);
  EXPECT_GE(table.depth(), 4u);
  for (int i = 0; i < KEYS; ++i) ASSERT_EQ(get(numbered("k", i)), numbered("v", i)) << i;
  EXPECT_EQ(get("absent"), std::nullopt);
  std::size_t visited = 0;
  table.for_each([&](PairView e) {
    ++visited;
    EXPECT_EQ(e.value().substr(1), e.key().substr(1));
  });
  EXPECT_EQ(visited, std::size_t{KEYS});
}

// The two-fold swing of a table that doubles is what the segments avoid: past the first few
// segments, the share of slots in use stays between the rebuilt fill and the limit, give or
// take the spread between segments.
TEST_F(ShardTableTest, FillStaysWithinOneGrowthStepAtEverySize) {
  for (int i = 0; i < 60000; ++i) {
    put(numbered("k", i), "v");
    if (i >= 5000 && i % 500 == 0) {
      ASSERT_GE(fill(), ShardTable::GROWN_PER_GROUP / Segment::GROUP - 0.08) << i;
      ASSERT_LE(fill(), double{Segment::MAX_PER_GROUP} / Segment::GROUP) << i;
    }
  }
}

// No insert moves more than one segment: the slots change by at most the two halves of one
// split (plus the segment they replace).
TEST_F(ShardTableTest, OneInsertRebuildsAtMostOneSegment) {
  const std::size_t most = 3 * std::size_t{ShardTable::MAX_GROUPS} * Segment::GROUP;
  std::size_t segments = table.segment_count(), slots = table.slot_count();
  for (int i = 0; i < 30000; ++i) {
    put(numbered("k", i), "v");
    const std::size_t now_segments = table.segment_count(), now_slots = table.slot_count();
    ASSERT_LE(now_segments, segments + 1) << i;
    ASSERT_LE(now_slots > slots ? now_slots - slots : slots - now_slots, most) << i;
    segments = now_segments;
    slots = now_slots;
  }
}

// A writer frees the segment that growth emptied after it released the shard lock; until then
// the table must no longer depend on it.
TEST_F(ShardTableTest, TheSegmentThatGrowthEmptiedIsHandedOverNotFreed) {
  std::size_t grown = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string k = numbered("k", i);
    Pair pair(k, numbered("value-of-some-length-", i));
    SpentSegment spent;
    const std::size_t slots = table.slot_count();
    ASSERT_TRUE(table.try_emplace(hash(k), pair, spent).second) << i;
    // Exactly the inserts that changed the layout hand a segment over.
    ASSERT_EQ(spent.holds(), table.slot_count() != slots) << i;
    if (!spent.holds()) continue;
    ++grown;
    // Every key is found while the old block is still held, and after it is freed.
    for (int j = 0; j <= i; j += 97) ASSERT_TRUE(get(numbered("k", j)).has_value()) << j;
  }
  EXPECT_GT(grown, 3u);
  for (int j = 0; j < 5000; ++j) {
    ASSERT_EQ(get(numbered("k", j)), numbered("value-of-some-length-", j)) << j;
  }
}

TEST_F(ShardTableTest, ChurnOfInsertsAndRemovalsMatchesAnOrderedMap) {
  std::map<std::string, std::string> model;
  std::mt19937 rng(7);
  for (int step = 0; step < 200000; ++step) {
    // Few keys, many operations: removed slots are reused and rebuilt away again and again.
    const std::string k = numbered("k", static_cast<int>(rng() % 3000));
    if (rng() % 3 == 0) {
      ASSERT_EQ(remove(k), model.erase(k) == 1) << step;
    } else {
      const std::string v = numbered("v", step);
      ASSERT_EQ(put(k, v), !model.contains(k)) << step;
      model[k] = v;
    }
  }
  EXPECT_EQ(table.size(), model.size());
  for (const auto& [k, v] : model) ASSERT_EQ(get(k), v) << k;
  for (int i = 0; i < 3000; ++i) {
    const std::string k = numbered("k", i);
    if (!model.contains(k)) {
      ASSERT_EQ(get(k), std::nullopt) << k;
    }
  }
}

TEST_F(ShardTableTest, RemovingEverythingAndRefillingReusesTheSlots) {
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(put(numbered("k", i), "v")) << round;
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(remove(numbered("k", i))) << round;
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(get("k1"), std::nullopt);
  }
  // Rebuilds drop freed slots, so five rounds leave the table no larger than one round needs.
  EXPECT_LE(table.slot_count(), 5000u * 16 / 10);
}

TEST_F(ShardTableTest, SizedToFitHoldsItsKeysFilledToTheLimit) {
  constexpr int KEYS = 30000;
  std::vector<std::uint64_t> hashes;
  for (int i = 0; i < KEYS; ++i) hashes.push_back(hash(numbered("k", i)));
  table.size_to_fit(hashes.size(), [&](std::size_t i) { return hashes[i]; });
  const std::size_t slots = table.slot_count();
  for (int i = 0; i < KEYS; ++i) ASSERT_TRUE(put(numbered("k", i), numbered("v", i)));
  EXPECT_EQ(table.slot_count(), slots);  // nothing grew while loading
  // Filled to the limit, apart from the groups that fill out each block's last page.
  EXPECT_GT(fill(), 0.8);
  for (int i = 0; i < KEYS; ++i) ASSERT_EQ(get(numbered("k", i)), numbered("v", i));
  // The next new key rebuilds only its own segment.
  put("one more", "v");
  EXPECT_LE(table.slot_count() - slots, std::size_t{ShardTable::MAX_GROUPS} * 2 * Segment::GROUP);
  EXPECT_EQ(get("one more"), "v");
}

TEST_F(ShardTableTest, SizedToFitWithNoKeysIsAnEmptyUsableTable) {
  table.size_to_fit(0, [](std::size_t) { return std::uint64_t{0}; });
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(put("k", "v"));
  EXPECT_EQ(get("k"), "v");
}

// Key i of writer w.
std::string writer_key(int w, int i) {
  std::string prefix(1, 'w');
  prefix += std::to_string(w);
  prefix += ':';
  return numbered(prefix, i);
}

std::string value_of(const std::string& key) {
  std::string v = key;
  v += "=value";
  return v;
}

// Writers fill an empty table from many threads (every shard grows and splits its segments)
// while readers look up keys the writers have already published: none may be missing, and at
// the end every key holds its value.
TEST(TableGrowthConcurrency, ReadersFindEveryPublishedKeyWhileShardsSplit) {
  Coremap t;
  constexpr int WRITERS = 6;
  constexpr int PER_WRITER = 60000;  // 360 000 keys: over 1 400 per shard, several segments
  std::atomic<int> done[WRITERS];
  for (auto& d : done) d.store(0);
  std::atomic<bool> stop{false};
  std::atomic<long> missing{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < PER_WRITER; ++i) {
        const std::string k = writer_key(w, i);
        t.insert(Data(k), Data(value_of(k)));
        done[w].store(i + 1, std::memory_order_release);
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(static_cast<unsigned>(r));
      while (!stop.load()) {
        const int w = static_cast<int>(rng() % WRITERS);
        const int upto = done[w].load(std::memory_order_acquire);
        if (upto == 0) continue;
        const std::string k = writer_key(w, static_cast<int>(rng() % upto));
        auto v = t.get(k);
        if (!v) {
          ++missing;
        } else if (v->view() != value_of(k)) {
          ++wrong;
        }
      }
    });
  }
  for (int w = 0; w < WRITERS; ++w) threads[w].join();
  stop.store(true);
  for (std::size_t i = WRITERS; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_EQ(t.len(), std::size_t{WRITERS} * PER_WRITER);
  for (int w = 0; w < WRITERS; ++w) {
    for (int i = 0; i < PER_WRITER; ++i) {
      const std::string k = writer_key(w, i);
      ASSERT_TRUE(t.contains(k)) << k;
    }
  }
}

// The vector group matches and the byte-by-byte ones used where SSE2 is missing agree on every
// control byte value, at every slot of a group.
TEST(SegmentGroupMatch, VectorAndBytewiseMatchesAgree) {
  using namespace segment_detail;
  std::mt19937 rng(7);
  alignas(16) unsigned char group[16];
  for (int round = 0; round < 2000; ++round) {
    for (auto& b : group) b = static_cast<unsigned char>(rng());
    if (round % 2 == 0) group[round % 16] = EMPTY;
    if (round % 3 == 0) group[(round / 3) % 16] = DELETED;
    ASSERT_EQ(match_free(group), match_free_bytewise(group));
    for (unsigned b = 0; b < 256; ++b) {
      const auto byte = static_cast<unsigned char>(b);
      ASSERT_EQ(match(group, byte), match_bytewise(group, byte)) << "byte " << b;
    }
  }
}

}  // namespace
}  // namespace kord::coredb
