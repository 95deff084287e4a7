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

#include <atomic>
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
#include "coredb/undo.h"

namespace kord::coredb {

// A number drawn from a shared counter while the key's shard write lock is held, and only when
// the write changed the table: two writes to one key, from any threads, draw their numbers in
// the order in which they took effect (the write log replays in that order). Numbers are
// unique and increase; drawing costs one atomic increment.
//
// A stamp given an Undo also has the table fill that Undo under the same lock, so that the
// write can be taken back (undo.h); without one, the write costs what it did.
class WriteStamp {
 public:
  explicit WriteStamp(std::atomic<std::uint64_t>& counter, Undo* undo = nullptr) noexcept
      : counter_(&counter), undo_(undo) {}
  // Called by the table under the lock. acq_rel: whoever later reads the counter and sees this
  // number also sees the write it stamps (a save that starts after that read includes it).
  void draw() noexcept { seq_ = counter_->fetch_add(1, std::memory_order_acq_rel); }
  bool drawn() const noexcept { return seq_ != NONE; }
  std::uint64_t seq() const noexcept { return seq_; }
  Undo* undo() const noexcept { return undo_; }

 private:
  static constexpr std::uint64_t NONE = ~std::uint64_t{0};
  std::atomic<std::uint64_t>* counter_;
  Undo* undo_;
  std::uint64_t seq_ = NONE;
};

// One change of a run given to Coremap::apply_run: a PUT of `key` and `value`, or (`del`) the
// removal of `key`. The views must stay valid for the call.
struct RunChange {
  std::string_view key;
  std::string_view value;
  bool del = false;
};

class Coremap {
 public:
  // A table sized for `capacity` entries (each shard gets room for ceil(capacity / S)).
  explicit Coremap(std::size_t capacity = 0);
  ~Coremap();
  Coremap(const Coremap&) = delete;
  Coremap& operator=(const Coremap&) = delete;

  std::optional<Data> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // The writers below take an optional stamp, drawn under the shard lock when (and only when)
  // the call changed the table.
  //
  // Stores the pair, replacing any value; returns the previous value (the stored key is kept).
  std::optional<Data> insert(Data key, Data value, WriteStamp* stamp = nullptr);
  // Removes the entry and returns the stored key and value.
  std::optional<std::pair<Data, Data>> remove(std::string_view key, WriteStamp* stamp = nullptr);
  // Absent: stores the pair, true. Present: changes nothing, false. Atomic for the key.
  bool true_if_insert(Data key, Data value, WriteStamp* stamp = nullptr);
  // Present: replaces the value (stored key kept), true. Absent: changes nothing, false.
  bool true_if_update(Data key, Data value, WriteStamp* stamp = nullptr);
  // Applies `changes` in their order, as insert() and remove() one after the other would (the
  // same contents and memory accounting), for a writer that has many at once: a replica applying
  // its primary's stream. They go in windows of up to RUN_WINDOW changes; a window's shard write
  // locks are all taken (in shard order, as clear_at_once does) before its first change and
  // released after its last, so a reader that sees a change also sees every earlier one. The
  // hashes are computed first, and the table's lines for the next changes are asked for while
  // one is made, so that their cache misses overlap. Allocates what the same inserts would (the
  // blocks of long pairs, segments as the table grows) and nothing per run.
  void apply_run(std::span<const RunChange> changes);
  static constexpr std::size_t RUN_WINDOW = 16;
  std::size_t len() const;
  void clear();
  // Empties every shard at one moment: all shard write locks are taken (in shard order), the
  // stamp is drawn, the entries are swapped out, the locks released, and the entries freed
  // afterwards. Every write is therefore wholly before or wholly after the clear, which the
  // write log needs to replay it; the locks are held only for the swaps.
  void clear_at_once(WriteStamp& stamp);
  // Takes back the writes of `undos` (filled through stamps, undo.h), newest first, each under
  // its key's shard lock: a key that still holds what its write left gets back what it held
  // before (a clear's undo puts back every entry whose key is absent now). Records whose key
  // holds something else now (a later write) are passed over and returned, newest first: a
  // later call that is given them again with the undo of that later write applies them after
  // it. Unfilled records are dropped.
  // Each record goes back into the table that filled it.
  static std::vector<Undo> take_back(std::vector<Undo> undos);
  // An empty table that hashes like this one (same key and shard count): the only kind of
  // table replace_at_once takes.
  std::unique_ptr<Coremap> empty_sibling() const;
  // Swaps the whole contents with `sibling` (made by empty_sibling, and seen by no other
  // thread) at one moment: all shard write locks are taken in shard order, the shards swapped,
  // the locks released. Readers see all of the old table or all of the new. The old contents
  // are left in `sibling`, to be freed by the caller outside the locks.
  void replace_at_once(Coremap& sibling);
  // Up to `count` keys, the first ones met by iteration. Allocates nothing while it holds a
  // shard lock: room is reserved before each shard is read, and long keys are copied out after
  // the lock is released. Reserves at most len() slots, and more only for keys added meanwhile.
  std::vector<Data> get_keys(std::uint64_t count) const;

  // Calls fn(key, value) for every entry, shard after shard, under each shard's read lock.
  // fn must not touch the table (it would deadlock on its own shard) and should be short.
  template <typename Fn>
  void for_each(Fn&& fn) const;
  // The same for one shard (0 .. shard_count() - 1), under its read lock.
  template <typename Fn>
  void for_each_in_shard(std::size_t shard, Fn&& fn) const;

  // The data-file image: u64 LE count, then per entry u64 LE key length, key, u64 LE value
  // length, value. The count always matches the entries written, also under concurrent writes.
  std::vector<char> serialize() const;
  // The same image's entries in pieces, without ever holding the whole image: for each shard,
  // its entries are copied under its read lock into one reused buffer, and `piece(std::span<
  // const char>)` is called with them after the lock is released (it may block: it writes the
  // piece out). The buffer is as large as the largest shard's piece, about 1 / shard_count() of
  // the image, and counts against the memory limit while it lives. The count is not passed: it
  // is the result, the number of entries passed, which the caller stores in front. Empty when
  // `piece` returned false (the call stops there).
  template <typename Piece>
  std::optional<std::uint64_t> stream_entries(Piece&& piece) const;
  // Decodes a whole image into a new table. Error "unexpected end of file" when the bytes end
  // inside the count, a length or a byte string. Bytes after the N-th entry are ignored; a later
  // duplicate key replaces an earlier one. Large images are loaded by one thread per processor,
  // each filling its own shards; the call returns when the table is complete.
  static std::expected<std::shared_ptr<Coremap>, std::string> deserialize(
      std::span<const char> bytes);

  std::size_t shard_count() const;
  // The bytes the table's shards hold (directories, segments and long pairs at the allocator's
  // size classes), summed exactly under each shard's read lock; the process's gauge
  // (memory/gauge.h) has the same figure, each shard's part reported in steps.
  std::int64_t memory_bytes() const;

  struct Impl;

 private:
  friend struct CoremapTestAccess;  // unit tests look at the shards' locks

  using PieceFn = bool (*)(void* ctx, std::span<const char> bytes);
  std::optional<std::uint64_t> stream_pieces(PieceFn fn, void* ctx) const;
  using Visitor = void (*)(void* ctx, const Data& key, const Data& value);
  void visit(Visitor fn, void* ctx) const;
  void visit_shard(std::size_t shard, Visitor fn, void* ctx) const;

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

template <typename Fn>
void Coremap::for_each_in_shard(std::size_t shard, Fn&& fn) const {
  using F = std::remove_reference_t<Fn>;
  F* target = std::addressof(fn);
  visit_shard(
      shard,
      +[](void* ctx, const Data& key, const Data& value) { (*static_cast<F*>(ctx))(key, value); },
      const_cast<void*>(static_cast<const void*>(target)));
}

template <typename Piece>
std::optional<std::uint64_t> Coremap::stream_entries(Piece&& piece) const {
  using F = std::remove_reference_t<Piece>;
  F* target = std::addressof(piece);
  return stream_pieces(
      +[](void* ctx, std::span<const char> bytes) -> bool {
        return (*static_cast<F*>(ctx))(bytes);
      },
      const_cast<void*>(static_cast<const void*>(target)));
}

// A shared owning reference to one table.
using HTable = std::shared_ptr<Coremap>;

}  // namespace kord::coredb
