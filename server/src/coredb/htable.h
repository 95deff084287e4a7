#pragma once
// Coremap: the server's sharded concurrent hash table from Data keys to Data values.
//
// S shards (the smallest power of two not below 4 x the processors available, and at least
// MIN_SHARDS), each with its own spinning reader-writer lock. One keyed 64-bit hash (SipHash
// with a random key chosen when the table is created) picks the shard (the log2 S bits just
// below the top 7 bits) and places the key within it. Every operation holds one shard lock for
// one hash-table operation, never two shards at once and never across I/O. Operations over all
// shards (len, clear, iteration, get_keys, serialize) see each shard at a different moment.
//
// Thread-safe: any number of threads may call any operation at the same time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "coredb/data.h"

namespace kord::coredb {

class Coremap {
 public:
  // A table sized for `capacity` entries (each shard gets room for ceil(capacity / S)).
  explicit Coremap(std::size_t capacity = 0);
  ~Coremap();
  Coremap(const Coremap&) = delete;
  Coremap& operator=(const Coremap&) = delete;

  std::optional<Data> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Stores the pair, replacing any value; returns the previous value (the stored key is kept).
  std::optional<Data> insert(Data key, Data value);
  // Removes the entry and returns the stored key and value.
  std::optional<std::pair<Data, Data>> remove(std::string_view key);
  // Absent: stores the pair, true. Present: changes nothing, false. Atomic for the key.
  bool true_if_insert(Data key, Data value);
  // Present: replaces the value (stored key kept), true. Absent: changes nothing, false.
  bool true_if_update(Data key, Data value);
  std::size_t len() const;
  void clear();
  // Up to `count` keys, the first ones met by iteration. Reserves at most len() slots.
  std::vector<Data> get_keys(std::uint64_t count) const;

  // Calls fn(key, value) for every entry, shard after shard, under each shard's read lock.
  // fn must not touch the table (it would deadlock on its own shard) and should be short.
  template <typename Fn>
  void for_each(Fn&& fn) const;

  // The data-file image: u64 LE count, then per entry u64 LE key length, key, u64 LE value
  // length, value. The count always matches the entries written, also under concurrent writes.
  std::vector<char> serialize() const;
  // Decodes a whole image into a new table. Error "unexpected end of file" when the bytes end
  // inside the count, a length or a byte string. Bytes after the N-th entry are ignored; a later
  // duplicate key replaces an earlier one. Large images are loaded by one thread per processor,
  // each filling its own shards; the call returns when the table is complete.
  static std::expected<std::shared_ptr<Coremap>, std::string> deserialize(
      std::span<const char> bytes);

  std::size_t shard_count() const;

  struct Impl;

 private:
  using Visitor = void (*)(void* ctx, const Data& key, const Data& value);
  void visit(Visitor fn, void* ctx) const;

  std::unique_ptr<Impl> impl_;
};

template <typename Fn>
void Coremap::for_each(Fn&& fn) const {
  using F = std::remove_reference_t<Fn>;
  F* target = std::addressof(fn);
  visit(
      +[](void* ctx, const Data& key, const Data& value) { (*static_cast<F*>(ctx))(key, value); },
      const_cast<void*>(static_cast<const void*>(target)));
}

// A shared owning reference to one table.
using HTable = std::shared_ptr<Coremap>;

}  // namespace kord::coredb
