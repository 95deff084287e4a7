#pragma once
// Inside the table: one shard, its hashing, and the table's private state. Only the coredb
// sources include this header.

#include <bit>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "coredb/data.h"
#include "coredb/htable.h"
#include "coredb/siphash.h"
#include "coredb/spin_rw_lock.h"

namespace kord::coredb {

// A lookup key whose SipHash is already known, so that the hash is computed once per operation
// (for the shard choice) and reused inside the shard.
struct HashedKey {
  std::string_view bytes;
  std::uint64_t hash;
};

// The hash as the shard's map sees it. Within one shard the shard-selecting bits (just below the
// top 7) are constant; the map places keys by the top bits and filters by the low byte, so the
// hash is rotated to move the constant bits to bits 8.. where neither use looks.
inline std::uint64_t placement_hash(std::uint64_t hash, unsigned shard_bits) noexcept {
  return std::rotl(hash, static_cast<int>(shard_bits) + 15);
}

// Hashing state of one shard. `memo_*` lets an insertion reuse the hash it already computed:
// it is set and cleared under the shard's write lock, around one map call, and only consulted
// for the very Data object being inserted.
struct ShardHashState {
  SipKey key;
  unsigned shard_bits = 0;
  const Data* memo_key = nullptr;
  std::uint64_t memo_hash = 0;
};

struct ShardHasher {
  using is_transparent = void;
  using is_avalanching = void;  // SipHash output, rotated: already well mixed

  const ShardHashState* st;

  std::size_t operator()(const HashedKey& k) const noexcept {
    return placement_hash(k.hash, st->shard_bits);
  }
  std::size_t operator()(const Data& d) const noexcept {
    const std::uint64_t h = (&d == st->memo_key) ? st->memo_hash : siphash24(st->key, d.view());
    return placement_hash(h, st->shard_bits);
  }
};

struct ShardKeyEq {
  using is_transparent = void;
  bool operator()(const Data& a, const Data& b) const noexcept { return a.view() == b.view(); }
  bool operator()(const HashedKey& a, const Data& b) const noexcept { return a.bytes == b.view(); }
  bool operator()(const Data& a, const HashedKey& b) const noexcept { return a.view() == b.bytes; }
};

using ShardMap = boost::unordered_flat_map<Data, Data, ShardHasher, ShardKeyEq>;

// Cache-line aligned so that two shards' locks never share a line. Never moved: the map's
// hasher points at `hs`.
struct alignas(64) Shard {
  Shard() : map(0, ShardHasher{&hs}, ShardKeyEq{}) {}
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  mutable SpinRwLock lock;
  ShardHashState hs;  // constant after creation, apart from the memo (write lock)
  ShardMap map;       // guarded by lock
};

struct Coremap::Impl {
  explicit Impl(std::size_t capacity);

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

// Inserts unless present, hashing `key` only once (`hash` is its SipHash). Returns the slot
// and whether it is new; key and value are moved from only when inserted. The caller holds
// the shard's write lock, or is the only one who can see the table.
inline std::pair<ShardMap::iterator, bool> emplace_hashed(Shard& s, std::uint64_t hash, Data& key,
                                                          Data& value) {
  s.hs.memo_key = &key;
  s.hs.memo_hash = hash;
  auto r = s.map.try_emplace(std::move(key), std::move(value));
  s.hs.memo_key = nullptr;
  return r;
}

// A shard grows by rehashing all its entries at once, under its write lock, while its worker
// serves nothing else; at 4 shards (one processor) 100 000 keys made pauses of milliseconds.
// Many small shards keep each pause short and cost little (an empty shard is two cache lines).
inline constexpr std::size_t MIN_SHARDS = 256;

// The shard count for `processors` processors: the smallest power of two >= 4 x processors,
// and at least MIN_SHARDS.
std::size_t shard_count_for(unsigned processors) noexcept;

}  // namespace kord::coredb
