// The table's account of its memory: exact per pair, reported to the process's gauge in steps,
// and given back in full when the table goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "coredb/htable.h"
#include "coredb/undo.h"
#include "memory/gauge.h"

namespace kord::coredb {
namespace {

std::string key_of(std::size_t i) { return "key-" + std::to_string(i); }

// What a long pair's block costs: count, value, one length byte, key.
std::int64_t long_pair_cost(std::size_t key, std::size_t value) {
  return static_cast<std::int64_t>(memory::allocation_size(Data::BLOCK_HEADER + value + 1 + key));
}

// The gauge may lag each live shard table's exact bytes by less than a step.
std::int64_t lag_bound(const Coremap& t) {
  return static_cast<std::int64_t>(t.shard_count()) * memory::TABLE_STEP;
}

TEST(MemoryAccount, PairsCostTheirBlocksAndInlinePairsNothing) {
  Coremap t;
  const std::int64_t empty = t.memory_bytes();
  EXPECT_GT(empty, 0) << "directories and first segments";
  t.insert(Data("k"), Data("short"));  // inline: lives in its slot
  EXPECT_EQ(t.memory_bytes(), empty);
  const std::string value(100, 'v');
  t.insert(Data("long"), Data(value));
  EXPECT_EQ(t.memory_bytes(), empty + long_pair_cost(4, 100));
  // Replacing and updating charge the difference; removing gives it back.
  t.insert(Data("long"), Data(std::string(1000, 'w')));
  EXPECT_EQ(t.memory_bytes(), empty + long_pair_cost(4, 1000));
  EXPECT_TRUE(t.true_if_update(Data("long"), Data(std::string(40, 'u'))));
  EXPECT_EQ(t.memory_bytes(), empty + long_pair_cost(4, 40));
  EXPECT_TRUE(t.true_if_update(Data("k"), Data(std::string(40, 'u'))));
  EXPECT_EQ(t.memory_bytes(), empty + long_pair_cost(4, 40) + long_pair_cost(1, 40));
  t.remove("long");
  t.remove("k");
  EXPECT_EQ(t.memory_bytes(), empty);
}

TEST(MemoryAccount, GrowthIsCountedAndTheGaugeFollowsWithinItsSteps) {
  const std::int64_t before = memory::table_bytes();
  {
    Coremap t;
    std::int64_t pairs = 0;
    for (std::size_t i = 0; i < 50000; ++i) {
      t.insert(Data(key_of(i)), Data(std::string(64, 'v')));
      pairs += long_pair_cost(key_of(i).size(), 64);
    }
    const std::int64_t held = t.memory_bytes();
    // Segments hold 16-byte entries plus control bytes, at most about one and a half times
    // what the entries need right after a split.
    EXPECT_GT(held, pairs + 50000 * 16);
    EXPECT_LT(held, pairs + 50000 * 17 * 2 + lag_bound(t));
    EXPECT_NEAR(memory::table_bytes() - before, held, lag_bound(t));
    for (std::size_t i = 0; i < 50000; i += 2) t.remove(key_of(i));
    EXPECT_NEAR(memory::table_bytes() - before, t.memory_bytes(), lag_bound(t));
  }
  EXPECT_EQ(memory::table_bytes(), before) << "a destroyed table leaves part of its report";
}

TEST(MemoryAccount, ClearsAndSwapsKeepTheGaugeWhole) {
  const std::int64_t before = memory::table_bytes();
  {
    Coremap t;
    for (std::size_t i = 0; i < 20000; ++i) t.insert(Data(key_of(i)), Data(std::string(50, 'a')));
    const std::int64_t empty = Coremap().memory_bytes();
    t.clear();
    EXPECT_EQ(t.memory_bytes(), empty);
    for (std::size_t i = 0; i < 20000; ++i) t.insert(Data(key_of(i)), Data(std::string(50, 'b')));
    auto sibling = t.empty_sibling();
    for (std::size_t i = 0; i < 30000; ++i) {
      sibling->insert(Data(key_of(i)), Data(std::string(90, 'c')));
    }
    const std::int64_t sibling_bytes = sibling->memory_bytes();
    t.replace_at_once(*sibling);
    EXPECT_EQ(t.memory_bytes(), sibling_bytes);
    sibling.reset();
    EXPECT_NEAR(memory::table_bytes() - before, t.memory_bytes(), lag_bound(t));
    std::atomic<std::uint64_t> counter{0};
    Undo undo;
    WriteStamp stamp(counter, &undo);
    t.clear_at_once(stamp);  // the undo keeps the cleared entries: still counted
    EXPECT_NEAR(memory::table_bytes() - before, t.memory_bytes() + sibling_bytes,
                3 * lag_bound(t));
  }
  EXPECT_EQ(memory::table_bytes(), before);
}

TEST(StreamEntries, PiecesAreTheImageShardByShardInOneCountedBuffer) {
  Coremap t;
  for (std::size_t i = 0; i < 5000; ++i) t.insert(Data(key_of(i)), Data(std::string(i % 300, 'p')));
  const std::vector<char> image = t.serialize();
  const std::int64_t buffers_before = memory::buffer_bytes();
  std::string joined;
  std::size_t largest = 0;
  bool counted_while_streaming = true;
  const auto count = t.stream_entries([&](std::span<const char> piece) {
    joined.append(piece.data(), piece.size());
    largest = std::max(largest, piece.size());
    counted_while_streaming =
        counted_while_streaming && memory::buffer_bytes() - buffers_before >=
                                       static_cast<std::int64_t>(piece.size());
    return true;
  });
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 5000u);
  EXPECT_EQ(joined, std::string(image.begin() + 8, image.end()));
  EXPECT_LT(largest, image.size() / 16) << "one shard's piece, far below the image";
  EXPECT_TRUE(counted_while_streaming);
  EXPECT_EQ(memory::buffer_bytes(), buffers_before) << "the buffer's count outlived it";
}

TEST(StreamEntries, APieceThatFailsStopsTheStream) {
  Coremap t;
  for (std::size_t i = 0; i < 5000; ++i) t.insert(Data(key_of(i)), Data("v"));
  int calls = 0;
  EXPECT_FALSE(t.stream_entries([&](std::span<const char>) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kord::coredb
