#pragma once
// Undo: what one table write replaced, kept so that the write can be taken back when its answer
// turns out to be a refusal (a write log whose sync failed, or any later reason to refuse a
// write that already took effect).
//
// A writer asks for one by giving the table a WriteStamp that carries an Undo (see htable.h);
// the table fills it under the key's shard lock, in the same moment in which it draws the
// stamp, and only when the write changed the table. Keeping it is cheap: what the key held
// before is the replaced pair itself (a long one stays in its block: a count, no copy; nothing
// for a key that was absent), what the write left is only marked, and a FLUSHDB keeps the
// emptied shards it swapped out.
//
// Coremap::take_back undoes a set of them (each on the table it was filled by, which must
// outlive it) newest first (by sequence number), each under its
// key's shard lock, and only where the key still holds what that write left: a later write to
// the key that stays (answered success) is never overwritten by the undo of an earlier one.
// The records it passed over are handed back: a later write to the same key that is taken back
// after them restores what they left, and then they apply (see Coremap::take_back).
//
// A reader that ran between a write and its undo may have seen the value: the same window as
// any group commit that applies a write before its sync.
//
// Not thread-safe: one owner at a time (the writer, then whoever waits for its settling).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "coredb/data.h"
#include "coredb/entry.h"

namespace kord::coredb {

struct ClearedShards;  // the shards a clear swapped out (shard.h)
class ShardTable;
class Coremap;

class Undo {
 public:
  Undo() noexcept;
  Undo(Undo&&) noexcept;
  Undo& operator=(Undo&&) noexcept;
  ~Undo();

  // The write's sequence number (its stamp); the order of undoing.
  std::uint64_t seq() const noexcept { return seq_; }
  // True once the table filled it (the write took effect).
  bool filled() const noexcept { return filled_; }

 private:
  friend class Coremap;

  // The key was absent before the write unless keep_before gives what it held.
  void fill(Coremap* table, std::uint64_t seq, Data key) noexcept;
  void keep_before(Pair&& before) noexcept {
    before_ = std::move(before);
    had_before_ = true;
  }
  void fill_clear(Coremap* table, std::uint64_t seq, std::vector<std::unique_ptr<ShardTable>> gone);
  // What the write left for its key, taken from the stored slot under the lock.
  void mark_after(PairView stored) noexcept;
  void mark_removed() noexcept { after_present_ = false; }
  // Whether the key's stored slot (null entry: absent) is still what the write left.
  bool still_after(PairView stored) const noexcept;

  Coremap* table_ = nullptr;  // the table written; outlives the record
  std::uint64_t seq_ = 0;
  bool filled_ = false;
  Data key_;
  // The very pair the write replaced (its block, not a copy), so that putting it back leaves
  // the key as an earlier write left it, block and all.
  bool had_before_ = false;
  Pair before_;
  // The slot's bytes as the write left them (after_lens_ 0 with no entry: the key removed). A
  // long pair is marked by its block, whose address stays ours while after_hold_ keeps it.
  bool after_present_ = false;
  Entry after_{};
  unsigned char after_lens_ = 0;
  Data after_hold_;
  std::unique_ptr<ClearedShards> cleared_;  // set for a clear: its pre-image
};

}  // namespace kord::coredb
