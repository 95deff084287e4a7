#include "coredb/shard_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "coredb/segment_memory.h"
#include "coredb/shard.h"
#include "memory/gauge.h"

namespace kord::coredb {

namespace {

constexpr std::size_t MOST_ENTRIES = std::size_t{ShardTable::MAX_GROUPS} * Segment::MAX_PER_GROUP;

// What a segment's block costs: its allocator size class, as new_segment sized it.
std::int64_t cost_of(const Segment* s) noexcept {
  return static_cast<std::int64_t>(segment_block_size(Segment::block_bytes(s->groups())));
}

}  // namespace

Segment* ShardTable::new_segment(std::uint32_t groups, std::uint8_t depth) {
  // The block costs what its size class costs, whether its tail is used or not: fill the tail
  // with groups, up to the segment limit.
  const std::size_t room = segment_block_size(Segment::block_bytes(groups));
  while (groups < MAX_GROUPS && Segment::block_bytes(groups + 1) <= room) ++groups;
  return Segment::create(groups, depth);
}

std::uint32_t ShardTable::split_limit(std::size_t at, unsigned depth) const noexcept {
  const std::uint64_t prefix = depth == 0 ? 0 : at >> (depth_ - depth);
  std::uint64_t x = (prefix << 6 | depth) + (std::uint64_t{hs_->salt} << 40);
  x *= 0x9e3779b97f4a7c15ULL;
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ULL;
  return MIN_SPLIT_GROUPS +
         static_cast<std::uint32_t>((x >> 32) % (MAX_GROUPS - MIN_SPLIT_GROUPS + 1));
}

ShardTable::ShardTable(const ShardHashState* hs) : hs_(hs) {
  dir_.push_back(slot_of(new_segment(1, 0)));
  charge(directory_bytes() + cost_of(dir_[0].segment));
}

ShardTable::~ShardTable() {
  free_all();
  memory::add_table_bytes(-reported_);
}

void ShardTable::charge(std::int64_t delta) noexcept {
  bytes_ += delta;
  const std::int64_t moved = bytes_ - reported_;
  if (moved >= memory::TABLE_STEP || moved <= -memory::TABLE_STEP) {
    memory::add_table_bytes(moved);
    reported_ = bytes_;
  }
}

void ShardTable::free_all() noexcept {
  for (std::size_t i = 0; i < dir_.size();) {
    Segment* s = dir_[i].segment;
    i += span_of(*s);
    Segment::destroy(s);
  }
  dir_.clear();
  size_ = 0;
  // Every pair went with its segment; only the directory's room is left.
  charge(directory_bytes() - bytes_);
}

void ShardTable::swap(ShardTable& other) noexcept {
  std::swap(hs_, other.hs_);
  dir_.swap(other.dir_);
  std::swap(depth_, other.depth_);
  std::swap(size_, other.size_);
  // Each side's report moves with its bytes, so the gauge's sum is unchanged.
  std::swap(bytes_, other.bytes_);
  std::swap(reported_, other.reported_);
}

Pair ShardTable::exchange(PairRef e, Pair&& p) noexcept {
  const auto added = static_cast<std::int64_t>(p.view().heap_bytes());
  Pair old = e.exchange(std::move(p));
  charge(added - static_cast<std::int64_t>(old.view().heap_bytes()));
  return old;
}

std::uint64_t ShardTable::placement(std::uint64_t hash) const noexcept {
  return placement_hash(hash, hs_->shard_bits);
}

// The tag is the low 7 bits; the position the 16 bits above the shard's constant bits (8 ..
// 7 + shard_bits), far below the directory's top bits (MAX_DEPTH leaves them apart).
Probe ShardTable::probe(std::uint64_t p) const noexcept {
  return Probe{static_cast<unsigned char>(p & 0x7f),
               static_cast<std::uint16_t>(p >> (8 + hs_->shard_bits))};
}

std::size_t ShardTable::segment_count() const noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < dir_.size(); i += span_of(*dir_[i].segment)) ++n;
  return n;
}

std::size_t ShardTable::slot_count() const noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < dir_.size(); i += span_of(*dir_[i].segment)) {
    n += dir_[i].segment->slots();
  }
  return n;
}

void ShardTable::lay_out(unsigned depth, const std::vector<std::uint32_t>& groups_per_segment) {
  std::vector<DirSlot> dir;
  dir.reserve(groups_per_segment.size());
  std::int64_t segments = 0;
  try {
    for (std::uint32_t g : groups_per_segment) {
      dir.push_back(slot_of(new_segment(g, static_cast<std::uint8_t>(depth))));
      segments += cost_of(dir.back().segment);
    }
  } catch (...) {
    for (DirSlot d : dir) Segment::destroy(d.segment);
    throw;
  }
  free_all();
  dir_ = std::move(dir);
  depth_ = depth;
  charge(directory_bytes() + segments - bytes_);
}

void ShardTable::reserve(std::size_t entries) {
  unsigned depth = 0;
  // Room for the spread between segments: plan each at 80 % of the most a segment holds.
  while (depth < MAX_DEPTH && (entries >> depth) > MOST_ENTRIES * 4 / 5) ++depth;
  const std::size_t per = (entries >> depth) + 1;
  lay_out(depth, std::vector<std::uint32_t>(std::size_t{1} << depth,
                                            Segment::groups_for(per, GROWN_PER_GROUP)));
}

PairRef ShardTable::find(std::uint64_t hash, std::string_view key) const noexcept {
  const std::uint64_t p = placement(hash);
  const DirSlot d = dir_[index(p)];
  const std::int32_t slot = d.segment->find(probe(p), key, d.groups);
  if (slot < 0) return PairRef{nullptr, nullptr};
  return d.segment->ref(static_cast<std::uint32_t>(slot));
}

std::pair<PairRef, bool> ShardTable::try_emplace(std::uint64_t hash, Pair& pair,
                                                 SpentSegment& spent) {
  const std::uint64_t p = placement(hash);
  const Probe pr = probe(p);
  const std::size_t at = index(p);
  Segment* s = dir_[at].segment;
  if (const std::int32_t slot = s->find(pr, pair.key(), dir_[at].groups); slot >= 0) {
    return {s->ref(static_cast<std::uint32_t>(slot)), false};
  }
  if (s->full()) s = make_room(at, p, spent);
  const auto added = static_cast<std::int64_t>(pair.view().heap_bytes());
  const std::uint32_t slot = s->free_slot(pr);
  s->place(slot, pr, std::move(pair));
  ++size_;
  charge(added);
  return {s->ref(slot), true};
}

bool ShardTable::take(std::uint64_t hash, std::string_view key, Pair& out) noexcept {
  const std::uint64_t p = placement(hash);
  const DirSlot d = dir_[index(p)];
  Segment* s = d.segment;
  const std::int32_t slot = s->find(probe(p), key, d.groups);
  if (slot < 0) return false;
  out = s->detach(static_cast<std::uint32_t>(slot));
  --size_;
  charge(-static_cast<std::int64_t>(out.view().heap_bytes()));
  return true;
}

Segment* ShardTable::make_room(std::size_t at, std::uint64_t p, SpentSegment& spent) {
  Segment* full = dir_[at].segment;
  const unsigned depth = full->depth();
  std::uint32_t grown = Segment::groups_for(std::size_t{full->size()} + 1, GROWN_PER_GROUP);
  if (grown > full->groups() && full->groups() < DOUBLING_BELOW) {
    grown = std::max(grown, std::min(2 * full->groups(), DOUBLING_BELOW));
  }

  // Every entry's placement, computed once for the counting and the moving (on the stack for
  // any segment that ever split; one past the depth limit may be larger).
  std::array<std::uint64_t, MOST_ENTRIES> on_stack;
  std::vector<std::uint64_t> on_heap;
  std::uint64_t* placements = on_stack.data();
  if (full->size() > on_stack.size()) {
    on_heap.resize(full->size());
    placements = on_heap.data();
  }
  // A heap pair's key is in its own block: ask for every one of them before hashing, so that
  // the cache misses overlap instead of coming one after the other (a segment's keys fit in
  // the second-level cache).
  full->for_each([](PairView e) { e.prefetch_key(); });
  std::size_t n = 0;
  full->for_each([&](PairView e) { placements[n++] = placement(siphash24(hs_->key, e.key())); });

  if (grown <= split_limit(at, depth) || depth >= MAX_DEPTH) {
    Segment* to = new_segment(grown, static_cast<std::uint8_t>(depth));
    relocate(full, placements, to, nullptr, 0);
    charge(cost_of(to) - cost_of(full));
    spent.hold(full);
    const std::size_t span = span_of(*to);
    const std::size_t first = at & ~(span - 1);
    for (std::size_t i = first; i < first + span; ++i) dir_[i] = slot_of(to);
    return to;
  }

  // Split by the hash bit just below the segment's prefix.
  const unsigned split_bit = 63 - depth;
  std::size_t ones = 0;
  for (std::size_t i = 0; i < n; ++i) ones += (placements[i] >> split_bit) & 1;
  const std::int64_t directory_before = directory_bytes();
  Segment* to0 = new_segment(Segment::groups_for(n - ones + 1, GROWN_PER_GROUP),
                             static_cast<std::uint8_t>(depth + 1));
  Segment* to1 = nullptr;
  try {
    to1 = new_segment(Segment::groups_for(ones + 1, GROWN_PER_GROUP),
                      static_cast<std::uint8_t>(depth + 1));
    if (depth == depth_) {
      // Double the directory: every slot becomes two neighbours pointing at the same segment.
      std::vector<DirSlot> dir(dir_.size() * 2);
      for (std::size_t i = 0; i < dir_.size(); ++i) dir[2 * i] = dir[2 * i + 1] = dir_[i];
      dir_.swap(dir);
      ++depth_;
    }
  } catch (...) {
    Segment::destroy(to0);
    Segment::destroy(to1);
    throw;
  }
  relocate(full, placements, to0, to1, split_bit);
  charge(cost_of(to0) + cost_of(to1) - cost_of(full) + directory_bytes() - directory_before);
  spent.hold(full);
  const std::size_t half = span_of(*to0);
  const std::size_t first = index(p) & ~(2 * half - 1);
  for (std::size_t i = 0; i < half; ++i) {
    dir_[first + i] = slot_of(to0);
    dir_[first + half + i] = slot_of(to1);
  }
  return ((p >> split_bit) & 1) != 0 ? to1 : to0;
}

void ShardTable::relocate(Segment* from, const std::uint64_t* placements, Segment* to0,
                          Segment* to1, unsigned split_bit) noexcept {
  std::size_t n = 0;
  from->for_each([&](PairView e) {
    const std::uint64_t p = placements[n++];
    Segment* to = (to1 != nullptr && ((p >> split_bit) & 1) != 0) ? to1 : to0;
    const Probe pr = probe(p);
    // An entry holds no pointer to itself, so it moves by its bytes; the old block is then
    // freed without dropping the moved pairs.
    to->place_moved(to->free_slot(pr), pr, *e.entry, e.lens);
  });
}

}  // namespace kord::coredb
