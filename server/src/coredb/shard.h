#pragma once
// Inside the table: one shard, its hashing, and the table's private state. Only the coredb
// sources include this header.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "coredb/data.h"
#include "coredb/htable.h"
#include "coredb/shard_table.h"
#include "coredb/siphash.h"
#include "coredb/spin_rw_lock.h"

namespace kord::coredb {

// A lookup key whose SipHash is already known, so that the hash is computed once per operation
// (for the shard choice) and reused inside the shard.
struct HashedKey {
  std::string_view bytes;
  std::uint64_t hash;
};

// Cache-line aligned so that two shards' locks never share a line. Never moved: the table
// points at `hs`.
struct alignas(64) Shard {
  Shard() : table(&hs) {}
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  mutable SpinRwLock lock;
  ShardHashState hs;  // constant after creation
  ShardTable table;   // guarded by lock
};

struct Coremap::Impl {
  explicit Impl(std::size_t capacity);
  // With a given key: a sibling of another table, whose shards hash alike.
  Impl(std::size_t capacity, const SipKey& key);

  std::uint64_t hash(std::string_view key) const noexcept { return siphash24(key_, key); }
  // The log2 S bits just below the top 7 bits of the hash.
  std::size_t shard_index(std::uint64_t hash) const noexcept {
    return shard_bits == 0 ? 0 : static_cast<std::size_t>((hash << 7) >> (64 - shard_bits));
  }
  Shard& shard_for(std::uint64_t hash) const noexcept { return shards[shard_index(hash)]; }

  SipKey key_;                      // constant after creation
  unsigned shard_bits;              // log2 of the shard count
  std::size_t count;                // the shard count
  std::unique_ptr<Shard[]> shards;  // fixed array of `count` shards
};

// The shards a clear swapped out, kept as its pre-image (undo.h): the table's own entries,
// moved, not copied.
struct ClearedShards {
  std::vector<std::unique_ptr<ShardTable>> tables;
};

// Inserts unless present (`hash` is the key's SipHash). Returns the stored pair and whether it
// is new; `pair` is moved from only when inserted. The caller holds the shard's write lock, or
// is the only one who can see the table; a segment that growth emptied goes to `spent`, which
// a writer declares before it takes the lock, so that the block is freed after the release.
inline std::pair<PairRef, bool> emplace_hashed(Shard& s, std::uint64_t hash, Pair& pair,
                                               SpentSegment& spent) {
  return s.table.try_emplace(hash, pair, spent);
}

// Shards bound the contention between threads; growth no longer needs many of them (a shard
// grows one segment at a time), but the count stays what it was so that shard locks behave
// the same. An empty shard is two cache lines and one small segment.
inline constexpr std::size_t MIN_SHARDS = 256;

// The shard count for `processors` processors: the smallest power of two >= 4 x processors,
// and at least MIN_SHARDS.
std::size_t shard_count_for(unsigned processors) noexcept;

}  // namespace kord::coredb
