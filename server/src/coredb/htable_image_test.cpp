/*
 * Checks that Coremap's serialize and deserialize agree with the byte image, and with each other.
 * Small helpers write and walk images without using the table's own reader or writer, so a mistake
 * shared by both directions still shows. Most round trips fill a table, compare its image by size
 * or by parsed pairs, load it back and compare the contents as a sorted map, which makes shard
 * order irrelevant. The rest feed hand-built images to the loader: cut short, miscounted, with
 * duplicates or with absurd lengths. The last test serialises while other threads write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "coredb/htable.h"
#include "testing/numbered.h"

namespace kord::coredb {
namespace {

using kord::testing::numbered;

using Bytes = std::vector<char>;

// Takes ints because a braced list of char would reject constants above 127 as narrowing where
// char is signed.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<char>(b));
  return out;
}

void append_u64(Bytes& out, std::uint64_t v) {
  // Shifting puts the low byte first on any host, so 258 becomes 2, 1, then six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void append_str(Bytes& out, std::string_view s) {
  append_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// An image built by hand: count, then the pairs in order.
Bytes image(std::uint64_t count, const std::vector<std::pair<std::string, std::string>>& pairs) {
  Bytes out;
  // The count is written as given and not compared with pairs.size(), so a test can declare more
  // or fewer entries than follow.
  append_u64(out, count);
  for (const auto& [k, v] : pairs) {
    append_str(out, k);
    append_str(out, v);
  }
  return out;
}

std::map<std::string, std::string> contents(const Coremap& t) {
  std::map<std::string, std::string> out;
  // The views are copied into strings, so the result stays valid after the table changes or is
  // destroyed.
  t.for_each([&](const Data& k, const Data& v) { out.emplace(k.view(), v.view()); });
  return out;
}

// Walks an image and returns the pairs, failing the test if it is not exactly well formed.
std::vector<std::pair<std::string, std::string>> parse_strict(const Bytes& img) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  auto u64 = [&] {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      // Going through unsigned char makes a byte such as 0x80 count as 128 rather than as a
      // negative number. at() throws if a length field runs past the end of the image.
      v |= std::uint64_t{static_cast<unsigned char>(img.at(pos + i))} << (8 * i);
    }
    pos += 8;
    return v;
  };
  auto str = [&] {
    const std::uint64_t n = u64();
    std::string s(img.data() + pos, n);
    pos += n;
    return s;
  };
  const std::uint64_t n = u64();
  for (std::uint64_t i = 0; i < n; ++i) {
    // The key needs its own statement: both calls advance pos, and the order in which function
    // arguments are evaluated is unspecified, so key and value could otherwise swap.
    std::string k = str();
    out.emplace_back(std::move(k), str());
  }
  EXPECT_EQ(pos, img.size()) << "bytes after the counted entries";
  return out;
}

TEST(TableImage, EmptyTableIsEightZeroBytesAndLoadsBackEmpty) {
  Coremap t;
  // Parentheses matter here: Bytes(8, 0) is eight zeros, while braces would make the two bytes 8
  // and 0.
  EXPECT_EQ(t.serialize(), Bytes(8, 0));
  auto back = Coremap::deserialize(Bytes(8, 0));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->len(), 0u);
}

// Pairs on both sides of the table's inline limit (16 bytes together, 15 each), empty ones,
// and a key long enough for a three-byte length: every one is found, replaced across the limit
// both ways, written to the image byte for byte and loaded back.
TEST(TableImage, PairsOnBothSidesOfTheInlineLimitRoundTrip) {
  const std::pair<std::size_t, std::size_t> sizes[] = {
      {0, 0}, {0, 15}, {15, 0}, {8, 8},  {1, 15},  {15, 1},  {0, 16},    {16, 0},
      {8, 9}, {9, 8},  {15, 2}, {8, 64}, {200, 3}, {3, 200}, {20000, 0}, {5, 300000}};
  for (const auto& [k, v] : sizes) {
    SCOPED_TRACE(::testing::Message() << k << "+" << v);
    const std::string key(k, 'k');
    const std::string value(v, 'v');
    // It also never equals value: it has 40 bytes against at most 8, or 1 byte against at least 9.
    // The checks on returned old values therefore can't pass with the wrong one.
    const std::string other(v <= 8 ? 40 : 1, 'o');  // on the other side of the limit
    Coremap t;
    // A second entry that must come through every replacement of the first unchanged.
    t.insert(Data("neighbour"), Data(std::string(64, 'n')));
    // Four writes alternate other, value, other, value. The first needs the key absent, the second
    // needs it present, and the last two must hand back what they replaced.
    EXPECT_TRUE(t.true_if_insert(Data(key), Data(other)));
    EXPECT_TRUE(t.true_if_update(Data(key), Data(value)));
    auto old = t.insert(Data(key), Data(other));
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->view(), value);
    old = t.insert(Data(key), Data(value));
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->view(), other);
    EXPECT_EQ(t.get(key).value().view(), value);

    const std::map<std::string, std::string> want{{key, value},
                                                  {"neighbour", std::string(64, 'n')}};
    EXPECT_EQ(contents(t), want);
    const Bytes img = t.serialize();
    // Count, two lengths for each of two entries, the neighbour's 9 + 64 bytes, then this pair.
    // For 8+64 that is 8 + 32 + 73 + 72 = 185.
    EXPECT_EQ(img.size(), 8 + 2 * 16 + 9 + 64 + k + v);
    std::map<std::string, std::string> written;
    for (auto& [wk, wv] : parse_strict(img)) written.emplace(std::move(wk), std::move(wv));
    EXPECT_EQ(written, want);
    auto back = Coremap::deserialize(img);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(contents(**back), want);
    // Removing from the loaded table shows that its entries can be found and taken out like
    // inserted ones, leaving just the neighbour.
    auto gone = (*back)->remove(key);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->first.view(), key);
    EXPECT_EQ(gone->second.view(), value);
    EXPECT_EQ((*back)->len(), 1u);
  }
}

TEST(TableImage, OneEntryImageIsTwentySixExactBytes) {
  // Count 1, key length 1, 'a', value length 1, 'b': 8 + 8 + 1 + 8 + 1 = 26 bytes.
  const Bytes want =
      bytes({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x61, 1, 0, 0, 0, 0, 0, 0, 0, 0x62});
  Coremap t;
  t.insert(Data(std::string_view("a")), Data(std::string_view("b")));
  EXPECT_EQ(t.serialize(), want);
  auto back = Coremap::deserialize(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(contents(**back), (std::map<std::string, std::string>{{"a", "b"}}));
}

TEST(TableImage, RoundTripKeepsEveryByteAndTheSizeFormula) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Strings holding zero bytes are built with an explicit length, since the plain constructor
  // would stop at the first zero.
  const std::map<std::string, std::string> want = {
      {"", "empty key"}, {"empty value", ""}, {std::string("\0\0", 2), std::string("\0z\0", 3)},
      {"all", all},      {all, "x"},          {"fifteen bytes!!", "sixteen bytes!!!"},
  };
  Coremap t;
  std::size_t size = 8;
  for (const auto& [k, v] : want) {
    t.insert(Data(k), Data(v));
    size += 16 + k.size() + v.size();
  }
  const Bytes img = t.serialize();
  EXPECT_EQ(img.size(), size);
  EXPECT_EQ(parse_strict(img).size(), want.size());
  auto back = Coremap::deserialize(img);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(contents(**back), want);
}

TEST(TableImage, EveryTruncationIsAnEndOfFileError) {
  const Bytes full = image(2, {{"key", "value"}, {"k2", std::string(20, 'v')}});
  // The full image is 8 + 24 + 38 = 70 bytes, so the cuts at 0 to 69 fall inside the count, the
  // lengths, the keys and the values.
  for (std::size_t len = 0; len < full.size(); ++len) {
    auto r = Coremap::deserialize(std::span(full.data(), len));
    ASSERT_FALSE(r.has_value()) << "length " << len;
    EXPECT_EQ(r.error(), "unexpected end of file") << "length " << len;
  }
  // Shows that the failures above came from the cut and not from a malformed image.
  EXPECT_TRUE(Coremap::deserialize(full).has_value());
}

TEST(TableImage, CountSmallerThanTheEntriesLoadsOnlyTheFirstOnes) {
  const Bytes img = image(1, {{"first", "1"}, {"second", "2"}});
  auto r = Coremap::deserialize(img);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(contents(**r), (std::map<std::string, std::string>{{"first", "1"}}));
}

TEST(TableImage, TrailingBytesAreIgnored) {
  Bytes img = image(1, {{"k", "v"}});
  // Three bytes are too few for a length field, so a loader that tried to read on would report an
  // end of file.
  img.insert(img.end(), {'\x01', '\x02', '\x03'});
  auto r = Coremap::deserialize(img);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(contents(**r), (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(TableImage, LaterDuplicateReplacesTheEarlierOne) {
  // Equal keys hash to the same shard, where file order is kept, so "new" finds the slot holding
  // "old" and replaces it. Three counted entries leave two in the table.
  auto r = Coremap::deserialize(image(3, {{"k", "old"}, {"x", "y"}, {"k", "new"}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(contents(**r), (std::map<std::string, std::string>{{"k", "new"}, {"x", "y"}}));
}

// Large images are loaded on several threads; file order must still decide between duplicates.
TEST(TableImage, LargeImageKeepsTheLastOfEachDuplicate) {
  // 150000 entries is above PARALLEL_LOAD_MIN. Keys 0 to 29999 occur three times and the others
  // twice.
  constexpr long ENTRIES = 150000, KEYS = 60000;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (long i = 0; i < ENTRIES; ++i) pairs.emplace_back(numbered("k", i % KEYS), numbered("v", i));
  auto r = Coremap::deserialize(image(ENTRIES, pairs));
  ASSERT_TRUE(r.has_value());
  const Coremap& t = **r;
  EXPECT_EQ(t.len(), std::size_t{KEYS});
  for (long k = 0; k < KEYS; ++k) {
    // The highest entry index that maps to k: 120000 for k = 0, 149999 for k = 29999, but 90000
    // for k = 30000.
    const long last = k + ((ENTRIES - 1 - k) / KEYS) * KEYS;
    auto v = t.get(numbered("k", k));
    ASSERT_TRUE(v.has_value()) << k;
    ASSERT_EQ(v->view(), numbered("v", last)) << k;
  }
}

TEST(TableImage, HugeDeclaredSizesWithFewBytesFailWithoutAllocatingThem) {
  struct Case {
    const char* name;
    Bytes img;
  };
  Bytes huge_key_len;
  append_u64(huge_key_len, 1);
  append_u64(huge_key_len, UINT64_MAX);
  huge_key_len.push_back('k');
  Bytes huge_value_len;
  append_u64(huge_value_len, 1);
  append_str(huge_value_len, "k");
  // This is 2^64 - 8, so adding the 8 bytes of the length field would wrap to 0. The reader
  // compares the length with the bytes left instead of adding.
  append_u64(huge_value_len, UINT64_MAX - 7);
  // The loader caps its reservation by the bytes present: with two entries 36 bytes follow the
  // count, so it plans for 36 / 16 = 2 entries, not 2^40.
  const Case cases[] = {
      {"count 2^64-1, no entries", image(UINT64_MAX, {})},
      {"count 2^64-1, one entry", image(UINT64_MAX, {{"k", "v"}})},
      {"count 2^40, two entries", image(std::uint64_t{1} << 40, {{"a", "b"}, {"c", "d"}})},
      {"key length 2^64-1", huge_key_len},
      {"value length near 2^64", huge_value_len},
  };
  for (const Case& c : cases) {
    auto r = Coremap::deserialize(c.img);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), "unexpected end of file") << c.name;
  }
}

// Writers keep changing the table while it is serialised; each image must still be exactly
// N whole entries.
TEST(TableImage, CountMatchesEntriesUnderConcurrentWrites) {
  Coremap t;
  for (int i = 0; i < 2000; ++i) t.insert(Data(numbered("seed", i)), Data("v"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200000 && !stop.load(); ++i) {
        // Each writer has its own key prefix, so writers share shards and locks but never a key,
        // and none touches the seeds.
        const std::string k = numbered("w", w) + numbered(":", i % 5000);
        if (i % 4 == 3) {
          t.remove(k);
        } else {
          t.insert(Data(k), Data(std::string(static_cast<std::size_t>(i % 40), 'x')));
        }
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    const Bytes img = t.serialize();
    // A count out of step with the entries shows up in this walk: too small leaves bytes over, too
    // large makes at() throw.
    const auto pairs = parse_strict(img);
    std::uint64_t n;
    std::memcpy(&n, img.data(), 8);
    ASSERT_EQ(n, pairs.size());
    for (const auto& [k, v] : pairs) {
      if (k.starts_with("seed")) continue;
      // The length may be any that a writer used, including 0. What matters is that no foreign
      // byte appears in the value.
      ASSERT_EQ(v, std::string(v.size(), 'x'));
    }
  }
  stop.store(true);
  // The writers hold references to t and stop, so they must finish before those go out of scope.
  for (auto& w : writers) w.join();
}

}  // namespace
}  // namespace kord::coredb
