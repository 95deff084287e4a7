// Coremap::apply_run: many changes in a row, in order, with their cache misses overlapped.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "coredb/htable.h"
#include "coredb/shard.h"

namespace kord::coredb {
namespace {

constexpr std::size_t WINDOW = Coremap::RUN_WINDOW;
// How many changes ahead a segment's lines are asked for: far enough that they arrive before
// the change needs them, near enough that the window's lines stay in the first-level cache.
constexpr std::size_t AHEAD = 4;

// The write locks of one window's shards, taken in shard order (the order clear_at_once and
// replace_at_once use; every other operation holds one shard lock) and released together when
// the window is done, also when an allocation under them failed. Releasing each shard after its
// last change would let readers in sooner, but each release is an atomic operation that waits
// for the window's stores so far: measured, the run applied about 15 % slower that way.
class HeldLocks {
 public:
  HeldLocks(Shard* const* shards, std::size_t n) noexcept {
    std::copy(shards, shards + n, held_);
    std::sort(held_, held_ + n);
    count_ = static_cast<std::size_t>(std::unique(held_, held_ + n) - held_);
    for (std::size_t i = 0; i < count_; ++i) held_[i]->lock.lock();
  }
  HeldLocks(const HeldLocks&) = delete;
  HeldLocks& operator=(const HeldLocks&) = delete;
  ~HeldLocks() {
    for (std::size_t i = count_; i-- > 0;) held_[i]->lock.unlock();
  }

 private:
  Shard* held_[WINDOW];
  std::size_t count_ = 0;
};

void apply_window(Coremap::Impl& t, const RunChange* w, std::size_t n) {
  std::uint64_t hash[WINDOW];
  Shard* shard[WINDOW];
  for (std::size_t i = 0; i < n; ++i) {
    hash[i] = t.hash(w[i].key);
    shard[i] = &t.shard_for(hash[i]);
    __builtin_prefetch(&shard[i]->lock, 1);
  }
  // Built before the locks; then what a change replaced or removed, dropped after them (both
  // arrays are declared before the locks, so they go after them).
  Pair pairs[WINDOW];
  SpentSegment spent[WINDOW];
  for (std::size_t i = 0; i < n; ++i) {
    if (!w[i].del) pairs[i] = Pair(w[i].key, w[i].value);
  }

  // Readers see all of the window's changes or none of those in a shard they look at; a reader
  // that sees one change sees every earlier one, as the locks are released only after the last.
  const HeldLocks locks(shard, n);
  for (std::size_t i = 0; i < n; ++i) shard[i]->table.prefetch_slot(hash[i]);
  for (std::size_t i = 0; i < std::min(n, AHEAD); ++i) shard[i]->table.prefetch_segment(hash[i]);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + AHEAD < n) shard[i + AHEAD]->table.prefetch_segment(hash[i + AHEAD]);
    ShardTable& table = shard[i]->table;
    if (w[i].del) {
      table.take(hash[i], w[i].key, pairs[i]);
      continue;
    }
    auto [e, inserted] = table.try_emplace(hash[i], pairs[i], spent[i]);
    // The stored key's bytes equal the new one's, so the new pair replaces the whole entry.
    if (!inserted) pairs[i] = table.exchange(e, std::move(pairs[i]));
  }
}

}  // namespace

void Coremap::apply_run(std::span<const RunChange> changes) {
  for (std::size_t at = 0; at < changes.size(); at += WINDOW) {
    apply_window(*impl_, changes.data() + at, std::min(WINDOW, changes.size() - at));
  }
}

}  // namespace kord::coredb
