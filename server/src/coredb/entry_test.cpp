/*
 * Checks that a pair's bytes survive being built, shared, taken and moved in both layouts. Three
 * tests walk one table of sizes, and the last passes a heap pair and an inline pair through a
 * hand-made slot.
 */
#include "coredb/entry.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace kord::coredb {
namespace {

// As 37 is odd, the bytes take 256 different values before repeating, so a read from a slightly
// wrong offset shows. Different seeds tell key bytes from value bytes.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + seed) & 0xff);
  return s;
}

// The expected layout is written out by hand, so the test does not depend on the rule it checks.
struct Sizes {
  std::size_t key;
  std::size_t value;
  bool inline_pair;
};

// Both sides of every limit: 16 bytes together, 15 each, and the key length's one-, two- and
// three-byte encodings in a heap pair.
constexpr Sizes CASES[] = {
    {0, 0, true},      {0, 15, true},     {15, 0, true},      {8, 8, true},
    {1, 15, true},     {15, 1, true},     {0, 16, false},     {16, 0, false},
    {8, 9, false},     {9, 8, false},     {15, 15, false},    {16, 16, false},
    {20, 5, false},    {8, 64, false},    {127, 64, false},   {128, 64, false},
    {16383, 3, false}, {16384, 0, false}, {3, 100000, false}, {70000, 70000, false},
};

TEST(Entry, KeepsExactBytesOnBothSidesOfTheInlineLimit) {
  for (const Sizes& c : CASES) {
    SCOPED_TRACE(::testing::Message() << c.key << "+" << c.value);
    const std::string key = pattern(c.key, 11);
    const std::string value = pattern(c.value, 5);
    Pair p(key, value);
    EXPECT_EQ(p.on_heap(), !c.inline_pair);
    EXPECT_EQ(p.key(), key);
    EXPECT_EQ(p.value(), value);
    const Data v = p.view().value_data();
    EXPECT_EQ(v.view(), value);
    EXPECT_EQ(p.view().key_data().view(), key);
  }
}

TEST(Entry, AHeapValueIsSharedNotCopiedAndOutlivesThePair) {
  for (const Sizes& c : CASES) {
    if (c.inline_pair) continue;
    SCOPED_TRACE(::testing::Message() << c.key << "+" << c.value);
    const std::string key = pattern(c.key, 3);
    const std::string value = pattern(c.value, 9);
    std::optional<Pair> p(std::in_place, key, value);
    const Data shared = p->view().value_data();
    // A shorter value, as in 20+5, comes back as an inline copy, so its address differs from the
    // block's.
    if (c.value > Data::INLINE_CAPACITY) {
      EXPECT_EQ(shared.data(), p->value().data());
    }
    // Drops the pair's own reference; the bytes must now live on through the Data alone.
    p.reset();
    EXPECT_EQ(shared.view(), value);
  }
}

TEST(Entry, TakeValueHandsOverTheBlockAndEmptiesThePair) {
  for (const Sizes& c : CASES) {
    SCOPED_TRACE(::testing::Message() << c.key << "+" << c.value);
    const std::string value = pattern(c.value, 1);
    Pair p(pattern(c.key, 2), value);
    const char* at = p.value().data();
    const Data taken = p.take_value();
    EXPECT_EQ(taken.view(), value);
    // For an inline pair the old address points into the pair itself, so only a long heap value
    // can keep it.
    if (!c.inline_pair && c.value > Data::INLINE_CAPACITY) {
      EXPECT_EQ(taken.data(), at);
    }
    // A pair still marked as heap would release the block a second time when destroyed.
    EXPECT_FALSE(p.on_heap());
    EXPECT_EQ(p.key(), "");
    EXPECT_EQ(p.value(), "");
  }
}

TEST(Entry, MovesAndExchangesKeepEachPairWhole) {
  Pair a("key-a", std::string(64, 'a'));
  Pair b("b", "bee");
  Pair moved(std::move(a));
  EXPECT_EQ(a.key(), "");  // NOLINT(bugprone-use-after-move): the moved-from pair is empty
  EXPECT_EQ(moved.value(), std::string(64, 'a'));

  // A slot of its own, as a segment keeps one: an entry and a length byte.
  Entry slot{};
  unsigned char lens = 0;
  moved.store(slot, lens);
  EXPECT_FALSE(moved.on_heap());
  const PairRef ref{&slot, &lens};
  EXPECT_EQ(ref.view().key(), "key-a");
  // The slot goes from a heap pair to an inline one with length byte 0x13 (key 1, value 3), and
  // the block's reference passes to the returned pair.
  Pair old = ref.exchange(std::move(b));
  EXPECT_EQ(old.key(), "key-a");
  EXPECT_EQ(old.value(), std::string(64, 'a'));
  EXPECT_EQ(ref.view().key(), "b");
  EXPECT_EQ(ref.view().value(), "bee");
  Pair back = Pair::take_from(slot, lens);
  EXPECT_EQ(back.value(), "bee");
  // The target's inline pair is replaced, and the block is now released when the target is
  // destroyed.
  back = std::move(old);
  EXPECT_EQ(back.key(), "key-a");
}

}  // namespace
}  // namespace kord::coredb
