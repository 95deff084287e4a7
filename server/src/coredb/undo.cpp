#include "coredb/undo.h"

#include <algorithm>
#include <cstring>

#include "coredb/htable.h"
#include "coredb/shard.h"

namespace kord::coredb {

Undo::Undo() noexcept = default;
Undo::Undo(Undo&&) noexcept = default;
Undo& Undo::operator=(Undo&&) noexcept = default;
Undo::~Undo() = default;

void Undo::fill(Coremap* table, std::uint64_t seq, Data key) noexcept {
  table_ = table;
  seq_ = seq;
  key_ = std::move(key);
  filled_ = true;
}

void Undo::fill_clear(Coremap* table, std::uint64_t seq,
                      std::vector<std::unique_ptr<ShardTable>> gone) {
  table_ = table;
  seq_ = seq;
  cleared_ = std::make_unique<ClearedShards>(ClearedShards{std::move(gone)});
  filled_ = true;
}

void Undo::mark_after(PairView stored) noexcept {
  after_present_ = true;
  std::memcpy(&after_, stored.entry, sizeof after_);
  after_lens_ = stored.lens;
  if (stored.lens == HEAP_PAIR) {
    // A heap pair's block holds at least 17 bytes (shorter pairs are stored inline), so a Data
    // of its first 16 shares it: one count, which keeps the block, and so the address that
    // marks it, from being reused by another write while this record lives.
    after_hold_ =
        Data::share_block(entry_detail::block_of(*stored.entry), Data::INLINE_CAPACITY + 1);
  }
}

bool Undo::still_after(PairView stored) const noexcept {
  if (stored.entry == nullptr) return !after_present_;
  // The entry's bytes are the inline pair itself, or a long pair's block address and length.
  // A long pair is therefore known exactly; a short one by its bytes, so a later write of the
  // very same short value to the key reads as this write's.
  return after_present_ && stored.lens == after_lens_ &&
         std::memcmp(stored.entry, &after_, sizeof after_) == 0;
}

std::vector<Undo> Coremap::take_back(std::vector<Undo> undos) {
  std::vector<Undo> records;
  records.reserve(undos.size());
  for (Undo& u : undos) {
    if (!u.filled_) continue;
    if (u.cleared_) {
      // A clear's undo is one record per entry it removed: each goes back only where its key
      // is absent now (a write after the clear keeps its value unless it is taken back too).
      // The pairs are moved out of the emptied shards, not copied: keys first, then each pair.
      const Impl& impl = *u.table_->impl_;
      for (const auto& table : u.cleared_->tables) {
        std::vector<Data> keys;
        keys.reserve(table->size());
        table->for_each([&](PairView e) { keys.push_back(e.key_data()); });
        for (Data& key : keys) {
          Undo one;
          Pair pair;
          table->take(impl.hash(key.view()), key.view(), pair);
          one.fill(u.table_, u.seq_, std::move(key));
          one.keep_before(std::move(pair));
          records.push_back(std::move(one));
        }
      }
    } else {
      records.push_back(std::move(u));
    }
  }
  // Newest first: each write's undo then finds its key as that write left it, when nothing
  // that stays has written it since.
  std::stable_sort(records.begin(), records.end(),
                   [](const Undo& a, const Undo& b) { return a.seq_ > b.seq_; });
  std::vector<Undo> passed_over;
  for (Undo& u : records) {
    const std::string_view key = u.key_.view();
    const Impl& impl = *u.table_->impl_;
    const std::uint64_t h = impl.hash(key);
    Shard& s = impl.shard_for(h);
    // What is replaced or removed is let go after the lock.
    Pair gone;
    SpentSegment spent;
    bool applied = false;
    {
      WriteGuard g(s.lock);
      const PairRef e = s.table.find(h, key);
      const PairView now = e.entry == nullptr ? PairView{nullptr, 0} : e.view();
      if (u.still_after(now)) {
        applied = true;
        if (!u.had_before_) {
          s.table.take(h, key, gone);
        } else if (e.entry != nullptr) {
          gone = s.table.exchange(e, std::move(u.before_));
        } else {
          emplace_hashed(s, h, u.before_, spent);
        }
      }
    }
    if (!applied) passed_over.push_back(std::move(u));
  }
  return passed_over;
}

}  // namespace kord::coredb
