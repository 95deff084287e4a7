#include "coredb/data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Counts heap blocks made and freed by this test binary, so that tests can see whether a Data
// allocated, how much, and whether its block was freed with the last copy.
namespace {
std::atomic<long> g_allocs{0};
std::atomic<long> g_frees{0};
std::atomic<std::size_t> g_last_size{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_last_size.store(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
namespace {
void counted_free(void* p) noexcept {
  if (p != nullptr) g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}
}  // namespace
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }

namespace kord::coredb {
namespace {

struct HeapDelta {
  long allocs0 = g_allocs.load();
  long frees0 = g_frees.load();
  long allocs() const { return g_allocs.load() - allocs0; }
  long frees() const { return g_frees.load() - frees0; }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + 11) & 0xff);
  return s;
}

bool points_inside(const Data& d) {
  auto* p = reinterpret_cast<const unsigned char*>(d.data());
  auto* self = reinterpret_cast<const unsigned char*>(&d);
  return p >= self && p < self + sizeof(Data);
}

TEST(Data, DefaultIsEmptyAndOwnsNothing) {
  HeapDelta h;
  Data d;
  EXPECT_EQ(d.size(), 0u);
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(d.view(), "");
  Data from_empty{std::string_view{}};
  EXPECT_EQ(from_empty, d);
  EXPECT_EQ(h.allocs(), 0);
}

TEST(Data, KeepsExactBytesAcrossTheInlineBoundary) {
  struct Case {
    std::size_t len;
    bool inline_storage;
    long blocks;
  };
  const Case cases[] = {{1, true, 0},   {7, true, 0},   {14, true, 0},   {15, true, 0},
                        {16, false, 1}, {17, false, 1}, {255, false, 1}, {4096, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string bytes = pattern(c.len);
    HeapDelta h;
    std::size_t block_size = 0;
    {
      Data d(bytes);
      block_size = g_last_size.load();
      EXPECT_EQ(d.size(), c.len);
      EXPECT_EQ(d.view(), bytes);
      EXPECT_EQ(points_inside(d), c.inline_storage);
      EXPECT_EQ(h.allocs(), c.blocks);
    }
    EXPECT_EQ(h.frees(), c.blocks);
    // One block: a 4-byte count and the bytes, nothing else.
    if (c.blocks != 0) {
      EXPECT_EQ(block_size, 4 + c.len);
    }
  }
}

TEST(Data, AllByteValuesIncludingZeroSurvive) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len : {std::size_t{3}, std::size_t{15}, std::size_t{16}, std::size_t{256}}) {
    const std::string bytes = all.substr(0, len);
    EXPECT_EQ(Data(bytes).view(), bytes);
  }
}

TEST(Data, HeapCopiesShareOneBlockFreedWithTheLastCopy) {
  const std::string bytes = pattern(40);
  HeapDelta h;
  std::optional<Data> original(std::in_place, bytes);
  const char* block = original->data();
  Data copy = *original;
  Data assigned;
  assigned = copy;
  EXPECT_EQ(copy.data(), block);
  EXPECT_EQ(assigned.data(), block);
  EXPECT_EQ(h.allocs(), 1);
  original.reset();
  EXPECT_EQ(copy.view(), bytes);
  copy = Data();
  EXPECT_EQ(assigned.view(), bytes);
  EXPECT_EQ(h.frees(), 0);
  assigned = Data("short");
  EXPECT_EQ(h.frees(), 1);
  EXPECT_EQ(h.allocs(), 1);
}

TEST(Data, InlineCopiesAreIndependentObjects) {
  Data a(std::string_view("fifteen bytes!!"));
  Data b = a;
  EXPECT_EQ(a, b);
  EXPECT_NE(a.data(), b.data());
  EXPECT_TRUE(points_inside(b));
}

TEST(Data, MoveLeavesTheSourceEmptyWithoutTouchingTheBlock) {
  const std::string bytes = pattern(64);
  HeapDelta h;
  {
    Data a(bytes);
    const char* block = a.data();
    Data b(std::move(a));
    EXPECT_EQ(b.data(), block);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    Data c;
    c = std::move(b);
    EXPECT_EQ(c.data(), block);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(h.frees(), 0);
  }
  EXPECT_EQ(h.allocs(), 1);
  EXPECT_EQ(h.frees(), 1);
}

TEST(Data, SelfAssignmentKeepsTheBytes) {
  const std::string bytes = pattern(32);
  Data d(bytes);
  Data& alias = d;
  d = alias;
  EXPECT_EQ(d.view(), bytes);
  d = std::move(alias);
  EXPECT_EQ(d.view(), bytes);
  // Assigning a copy of the same block must not free it in between.
  Data same = d;
  d = same;
  EXPECT_EQ(d.view(), bytes);
}

TEST(Data, EqualityComparesBytesOnly) {
  const std::string long_a = pattern(20);
  std::string long_b = long_a;
  long_b.back() ^= 1;
  EXPECT_EQ(Data(long_a), Data(long_a));
  EXPECT_NE(Data(long_a), Data(long_b));
  EXPECT_NE(Data(std::string_view("ab")), Data(std::string_view("abc")));
  EXPECT_NE(Data(std::string_view("a\0", 2)), Data(std::string_view("a")));
}

TEST(Data, CopiesMadeAndDroppedOnManyThreadsFreeTheBlockOnce) {
  HeapDelta h;
  {
    const Data shared(pattern(100));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&shared] {
        std::vector<Data> local;
        for (int i = 0; i < 20000; ++i) {
          local.push_back(shared);
          if (local.size() == 64) local.clear();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared.view(), pattern(100));
  }
  // Everything allocated in the scope (the block, threads, vectors) is gone again.
  EXPECT_EQ(h.allocs(), h.frees());
}

// A block that holds more than the Data shows (the table keeps a key after its value): the
// Data shows the first bytes, shares the block without copying, and the block goes with the
// last of the caller's reference and the Data copies.
TEST(Data, SharedBlockShowsItsFirstBytesAndIsFreedWithTheLastReference) {
  const std::string stored = pattern(64) + "trailing key";
  const std::string_view bytes = stored;
  for (const std::size_t shown :
       {std::size_t{64}, std::size_t{16}, std::size_t{15}, std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(shown);
    HeapDelta h;
    void* block = Data::new_block(bytes.size());
    std::memcpy(Data::block_bytes(block), bytes.data(), bytes.size());
    EXPECT_EQ(h.allocs(), 1);
    {
      const Data shared = Data::share_block(block, shown);
      EXPECT_EQ(shared.view(), bytes.substr(0, shown));
      if (shown > Data::INLINE_CAPACITY) {
        EXPECT_EQ(shared.data(), Data::block_bytes(block));
      } else {
        EXPECT_TRUE(points_inside(shared));
      }
      const Data adopted = Data::adopt_block(block, shown);  // the caller's reference
      EXPECT_EQ(adopted.view(), bytes.substr(0, shown));
      EXPECT_EQ(h.allocs(), 1);  // neither one copied the bytes to a block of its own
      // An inline copy gives the reference back at once; a shared Data keeps the block.
      EXPECT_EQ(h.frees(), shown > Data::INLINE_CAPACITY ? 0 : 1);
    }
    EXPECT_EQ(h.frees(), 1);
  }
}

}  // namespace
}  // namespace kord::coredb
