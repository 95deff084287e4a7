#include "coredb/htable.h"

#include <algorithm>
#include <bit>
#include <string_view>
#include <thread>

#include "coredb/processors.h"
#include "coredb/shard.h"

namespace kord::coredb {

std::size_t shard_count_for(unsigned processors) noexcept {
  return std::bit_ceil(std::max(MIN_SHARDS, std::size_t{4} * processors));
}

Coremap::Impl::Impl(std::size_t capacity) : Impl(capacity, random_sip_key()) {}

Coremap::Impl::Impl(std::size_t capacity, const SipKey& key)
    : key_(key),
      count(shard_count_for(available_processors())),
      shards(new Shard[count]) {
  shard_bits = static_cast<unsigned>(std::countr_zero(count));
  const std::size_t per_shard = capacity / count + (capacity % count != 0 ? 1 : 0);
  for (std::size_t i = 0; i < count; ++i) {
    shards[i].hs.key = key_;
    shards[i].hs.shard_bits = shard_bits;
    shards[i].hs.salt = static_cast<std::uint32_t>(i);
    if (per_shard != 0) shards[i].table.reserve(per_shard);
  }
}

Coremap::Coremap(std::size_t capacity) : impl_(std::make_unique<Impl>(capacity)) {}

std::unique_ptr<Coremap> Coremap::empty_sibling() const {
  std::unique_ptr<Coremap> fresh(new Coremap(0));
  fresh->impl_ = std::make_unique<Impl>(0, impl_->key_);
  return fresh;
}
Coremap::~Coremap() = default;

std::size_t Coremap::shard_count() const { return impl_->count; }

std::optional<Data> Coremap::get(std::string_view key) const {
  const std::uint64_t h = impl_->hash(key);
  Shard& s = impl_->shard_for(h);
  ReadGuard g(s.lock);
  const PairRef e = s.table.find(h, key);
  if (e.entry == nullptr) return std::nullopt;
  return e.view().value_data();
}

bool Coremap::contains(std::string_view key) const {
  const std::uint64_t h = impl_->hash(key);
  Shard& s = impl_->shard_for(h);
  ReadGuard g(s.lock);
  return s.table.find(h, key).entry != nullptr;
}

// The writers build the stored form of the pair (one block for a long pair) before they take
// the shard lock, and let go of what they replaced or refused after releasing it.

std::optional<Data> Coremap::insert(Data key, Data value, WriteStamp* stamp) {
  const std::uint64_t h = impl_->hash(key.view());
  Shard& s = impl_->shard_for(h);
  Pair pair(key.view(), value.view());
  SpentSegment spent;
  Undo* undo = stamp ? stamp->undo() : nullptr;
  {
    WriteGuard g(s.lock);
    if (stamp) stamp->draw();
    auto [e, inserted] = emplace_hashed(s, h, pair, spent);
    if (!inserted) {
      // The stored key's bytes equal the new one's, so the new pair replaces the whole entry.
      pair = s.table.exchange(e, std::move(pair));
    }
    if (undo) undo->mark_after(e.view());
    if (inserted) {
      if (undo) undo->fill(this, stamp->seq(), std::move(key));
      return std::nullopt;
    }
  }
  if (!undo) return pair.take_value();
  Data before = pair.view().value_data();
  undo->fill(this, stamp->seq(), std::move(key));
  undo->keep_before(std::move(pair));
  return before;
}

std::optional<std::pair<Data, Data>> Coremap::remove(std::string_view key, WriteStamp* stamp) {
  const std::uint64_t h = impl_->hash(key);
  Shard& s = impl_->shard_for(h);
  Pair gone;
  {
    WriteGuard g(s.lock);
    if (!s.table.take(h, key, gone)) return std::nullopt;
    if (stamp) stamp->draw();  // still under the lock: the removal's place in the order
  }
  Data stored_key = gone.view().key_data();
  Undo* undo = stamp ? stamp->undo() : nullptr;
  if (!undo) return std::pair<Data, Data>(std::move(stored_key), gone.take_value());
  Data before = gone.view().value_data();
  undo->mark_removed();
  undo->fill(this, stamp->seq(), stored_key);
  undo->keep_before(std::move(gone));
  return std::pair<Data, Data>(std::move(stored_key), std::move(before));
}

bool Coremap::true_if_insert(Data key, Data value, WriteStamp* stamp) {
  const std::uint64_t h = impl_->hash(key.view());
  Shard& s = impl_->shard_for(h);
  Pair pair(key.view(), value.view());  // dropped after the lock when refused
  SpentSegment spent;
  Undo* undo = stamp ? stamp->undo() : nullptr;
  {
    WriteGuard g(s.lock);
    const auto [e, inserted] = emplace_hashed(s, h, pair, spent);
    if (!inserted) return false;
    if (stamp) stamp->draw();
    if (undo) undo->mark_after(e.view());
  }
  if (undo) undo->fill(this, stamp->seq(), std::move(key));
  return true;
}

bool Coremap::true_if_update(Data key, Data value, WriteStamp* stamp) {
  const std::uint64_t h = impl_->hash(key.view());
  Shard& s = impl_->shard_for(h);
  Pair pair(key.view(), value.view());  // then the replaced pair, dropped after the lock
  Undo* undo = stamp ? stamp->undo() : nullptr;
  {
    WriteGuard g(s.lock);
    const PairRef e = s.table.find(h, key.view());
    if (e.entry == nullptr) return false;
    if (stamp) stamp->draw();
    pair = s.table.exchange(e, std::move(pair));
    if (undo) undo->mark_after(e.view());
  }
  if (undo) {
    undo->fill(this, stamp->seq(), std::move(key));
    undo->keep_before(std::move(pair));
  }
  return true;
}

std::size_t Coremap::len() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < impl_->count; ++i) {
    Shard& s = impl_->shards[i];
    ReadGuard g(s.lock);
    n += s.table.size();
  }
  return n;
}

std::int64_t Coremap::memory_bytes() const {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < impl_->count; ++i) {
    Shard& s = impl_->shards[i];
    ReadGuard g(s.lock);
    n += s.table.bytes();
  }
  return n;
}

void Coremap::clear() {
  for (std::size_t i = 0; i < impl_->count; ++i) {
    Shard& s = impl_->shards[i];
    // Swap the entries out and free them after the lock is released, which also gives the
    // shard's memory back.
    ShardTable gone(&s.hs);
    {
      WriteGuard g(s.lock);
      gone.swap(s.table);
    }
  }
}

void Coremap::clear_at_once(WriteStamp& stamp) {
  // Every other operation holds at most one shard lock, so taking them all in shard order
  // cannot deadlock.
  // The emptied tables are freed after the locks are released.
  std::vector<std::unique_ptr<ShardTable>> gone;
  gone.reserve(impl_->count);
  for (std::size_t i = 0; i < impl_->count; ++i) {
    gone.push_back(std::make_unique<ShardTable>(&impl_->shards[i].hs));
  }
  for (std::size_t i = 0; i < impl_->count; ++i) impl_->shards[i].lock.lock();
  stamp.draw();
  for (std::size_t i = 0; i < impl_->count; ++i) gone[i]->swap(impl_->shards[i].table);
  for (std::size_t i = impl_->count; i-- > 0;) impl_->shards[i].lock.unlock();
  if (Undo* undo = stamp.undo()) undo->fill_clear(this, stamp.seq(), std::move(gone));
}

void Coremap::replace_at_once(Coremap& sibling) {
  // The same lock order as clear_at_once; the sibling is the caller's alone.
  for (std::size_t i = 0; i < impl_->count; ++i) impl_->shards[i].lock.lock();
  for (std::size_t i = 0; i < impl_->count; ++i) {
    Shard& mine = impl_->shards[i];
    Shard& theirs = sibling.impl_->shards[i];
    mine.table.swap(theirs.table);
    // Equal states (same key, bits and salt), but each table must point at its own shard's.
    mine.table.rebind(&mine.hs);
    theirs.table.rebind(&theirs.hs);
  }
  for (std::size_t i = impl_->count; i-- > 0;) impl_->shards[i].lock.unlock();
}

void Coremap::visit_shard(std::size_t shard, Visitor fn, void* ctx) const {
  Shard& s = impl_->shards[shard];
  ReadGuard g(s.lock);
  s.table.for_each([&](PairView e) { fn(ctx, e.key_data(), e.value_data()); });
}

namespace {

// A key above Data::INLINE_CAPACITY met under a shard lock: its place in the output and its
// bytes, kept valid by one reference to the pair's block until they are copied out.
struct LongKey {
  std::size_t index;
  std::string_view bytes;
  void* block;
};

// Drops the pending references, also when a copy throws.
struct ReleasePending {
  explicit ReleasePending(std::vector<LongKey>& pending) noexcept : keys(pending) {}
  ReleasePending(const ReleasePending&) = delete;
  ReleasePending& operator=(const ReleasePending&) = delete;
  ~ReleasePending() {
    for (const LongKey& k : keys) Data::release_block(k.block);
    keys.clear();
  }
  std::vector<LongKey>& keys;
};

}  // namespace

std::vector<Data> Coremap::get_keys(std::uint64_t count) const {
  std::vector<Data> keys;
  if (count == 0) return keys;
  // A count far beyond the table must not turn into a huge reservation.
  keys.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, len())));
  // Copying a long key allocates, so under the lock a long key only takes a reference to its
  // block (the table may drop the pair as soon as the lock is released); the bytes are copied
  // after. Only one shard's long keys are pending at a time.
  std::vector<LongKey> pending;
  for (std::size_t i = 0; i < impl_->count && keys.size() < count; ++i) {
    Shard& s = impl_->shards[i];
    for (;;) {
      std::size_t want;
      {
        ReadGuard g(s.lock);
        // Writers may have added keys since the reservation: when this shard might not fit,
        // let go of the lock, make room and look again.
        want =
            static_cast<std::size_t>(std::min<std::uint64_t>(s.table.size(), count - keys.size()));
        if (keys.capacity() - keys.size() >= want && pending.capacity() >= want) {
          s.table.for_each([&](PairView e) {
            if (keys.size() == count) return;
            const std::string_view key = e.key();
            if (key.size() <= Data::INLINE_CAPACITY) {
              keys.emplace_back(key);  // an inline copy
              return;
            }
            void* block = entry_detail::block_of(*e.entry);
            Data::retain_block(block);
            pending.push_back({keys.size(), key, block});
            keys.emplace_back();
          });
          break;
        }
      }
      if (keys.capacity() - keys.size() < want) {
        // Doubling keeps a table that grows fast from costing one retry per shard; keys.size()
        // + want never exceeds count, so neither does the reservation.
        keys.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(count, std::max(keys.size() + want, 2 * keys.capacity()))));
      }
      if (pending.capacity() < want) pending.reserve(want);
    }
    const ReleasePending release{pending};
    for (const LongKey& k : pending) keys[k.index] = Data(k.bytes);
  }
  return keys;
}

void Coremap::visit(Visitor fn, void* ctx) const {
  for (std::size_t i = 0; i < impl_->count; ++i) {
    Shard& s = impl_->shards[i];
    ReadGuard g(s.lock);
    s.table.for_each([&](PairView e) { fn(ctx, e.key_data(), e.value_data()); });
  }
}

}  // namespace kord::coredb
