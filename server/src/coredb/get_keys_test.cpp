// get_keys must not allocate while it holds a shard lock: every other reader and writer of that
// shard would wait on the allocator. This binary replaces the global operator new; while a
// test watches a table, each allocation on the test's thread checks whether any of the
// table's shard locks is held (a held lock refuses try_lock) and counts it if so.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "coredb/htable.h"
#include "coredb/shard.h"
#include "testing/numbered.h"

namespace kord::coredb {

struct CoremapTestAccess {
  static Coremap::Impl& impl(const Coremap& m) { return *m.impl_; }
};

namespace {

const Coremap* g_watched = nullptr;  // set and read on the test's thread only
thread_local bool t_armed = false;
std::atomic<int> g_under_lock{0};
// Runs once, at the first watched allocation (with the watch paused).
std::function<void()> g_on_first_allocation;

bool any_shard_locked(const Coremap& m) {
  Coremap::Impl& impl = CoremapTestAccess::impl(m);
  for (std::size_t i = 0; i < impl.count; ++i) {
    SpinRwLock& lock = impl.shards[i].lock;
    if (!lock.try_lock()) return true;
    lock.unlock();
  }
  return false;
}

void on_allocation() {
  if (!t_armed || g_watched == nullptr) return;
  t_armed = false;  // what the checks below allocate is not watched
  if (any_shard_locked(*g_watched)) g_under_lock.fetch_add(1);
  if (g_on_first_allocation) std::exchange(g_on_first_allocation, nullptr)();
  t_armed = true;
}

}  // namespace
}  // namespace kord::coredb

void* operator new(std::size_t n) {
  kord::coredb::on_allocation();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
namespace {
// Out of line, so that g++ does not take the free for a mismatch with a new-expression.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace kord::coredb {
namespace {

using kord::testing::numbered;

// The keys get_keys returns, with the number of allocations it made under a shard lock.
struct Listing {
  std::vector<std::string> keys;
  int under_lock;
};

Listing watched_get_keys(const Coremap& table, std::uint64_t count) {
  g_under_lock = 0;
  g_watched = &table;
  t_armed = true;
  std::vector<Data> keys = table.get_keys(count);
  t_armed = false;
  g_watched = nullptr;
  g_on_first_allocation = nullptr;
  Listing out{{}, g_under_lock.load()};
  for (const Data& k : keys) out.keys.emplace_back(k.view());
  return out;
}

std::string key_of_size(std::size_t size, long n) {
  std::string k = numbered("key:", n);
  k.resize(size, '.');
  return k;
}

TEST(GetKeysAllocation, CopiesEveryKeyOutsideTheShardLocks) {
  // Keys on both sides of the inline limit, stored inline or in a block with a short or a long
  // value; counts below, at and beyond the table's size.
  struct Case {
    std::size_t key_size;
    std::size_t value_size;
    std::uint64_t count;
  };
  const Case cases[] = {
      {8, 4, UINT64_MAX},
      {8, 64, UINT64_MAX},
      {Data::INLINE_CAPACITY, 1, UINT64_MAX},
      {Data::INLINE_CAPACITY + 1, 1, UINT64_MAX},
      {40, 4, UINT64_MAX},
      {40, 200, UINT64_MAX},
      {300, 0, UINT64_MAX},
      {40, 4, 2000},
      {40, 4, 777},
      {40, 4, 1},
  };
  constexpr long KEYS = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "key " << c.key_size << ", value " << c.value_size << ", count " << c.count);
    Coremap table;
    std::set<std::string> stored;
    for (long i = 0; i < KEYS; ++i) {
      const std::string k = key_of_size(c.key_size, i);
      table.insert(Data(k), Data(std::string(c.value_size, 'v')));
      stored.insert(k);
    }
    const Listing got = watched_get_keys(table, c.count);
    EXPECT_EQ(got.under_lock, 0);
    EXPECT_EQ(got.keys.size(), std::min<std::uint64_t>(c.count, KEYS));
    const std::set<std::string> distinct(got.keys.begin(), got.keys.end());
    EXPECT_EQ(distinct.size(), got.keys.size());
    for (const std::string& k : got.keys) EXPECT_TRUE(stored.contains(k)) << k;
  }
}

TEST(GetKeysAllocation, MakesRoomOutsideTheLocksForKeysAddedAfterItsReservation) {
  // The output is reserved for the table's size before the shards are read; keys written in
  // between must not make it grow under a lock. The writes happen at that first reservation.
  for (const std::size_t key_size : {std::size_t{8}, std::size_t{40}}) {
    SCOPED_TRACE(key_size);
    Coremap table;
    std::set<std::string> stored;
    auto add = [&](long from, long to) {
      for (long i = from; i < to; ++i) {
        const std::string k = key_of_size(key_size, i);
        table.insert(Data(k), Data("v"));
        stored.insert(k);
      }
    };
    add(0, 100);
    g_on_first_allocation = [&] { add(100, 6000); };
    const Listing got = watched_get_keys(table, UINT64_MAX);
    EXPECT_EQ(got.under_lock, 0);
    EXPECT_EQ(std::set<std::string>(got.keys.begin(), got.keys.end()), stored);
    EXPECT_EQ(got.keys.size(), stored.size());
  }
}

}  // namespace
}  // namespace kord::coredb
