#pragma once
// ShardTable: the entries of one shard, kept in segments found through a directory
// (extendible hashing), so that the shard grows one segment at a time.
//
// The directory has 2^G slots, indexed by the top G bits of a key's placement hash. A segment
// of local depth L <= G holds exactly the keys whose top L bits are its prefix and fills the
// 2^(G-L) directory slots of that prefix, which lie side by side. When a segment has no room:
//  - if it would still be at most its split limit (MIN_SPLIT_GROUPS .. MAX_GROUPS groups, its
//    own), it is rebuilt alone at GROWN_PER_GROUP entries per group (about 1.15 times its
//    slots, twice below DOUBLING_BELOW groups, or fewer when removals freed slots), and made
//    as large as the allocator's size class for it;
//  - otherwise it splits into two segments of depth L + 1 by the next hash bit, each sized for
//    its own entries; the directory doubles first when L == G (its 2^G slots copied).
// Either way one insert moves at most one segment's entries, so no insert waits for the whole
// shard, and segments stay between about 75 % and 94 % full whatever the table's size
// (instead of the two-fold swing of doubling).
//
// Not thread-safe: the shard's lock guards it. The key's SipHash is passed in by the caller,
// which computed it to pick the shard.
//
// Memory: the table knows the bytes it holds (its directory, its segments' blocks and its long
// pairs' blocks, each at the allocator's size class) and reports them to the process's gauge
// (memory/gauge.h) whenever they moved by memory::TABLE_STEP since the last report, from under
// the same lock: the count costs a few additions per write and a shared update only now and
// then. A segment handed to a SpentSegment is no longer counted (it is freed just after).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "coredb/entry.h"
#include "coredb/segment.h"
#include "coredb/siphash.h"

namespace kord::coredb {

// The hash as the shard sees it. Within one shard the shard-selecting bits (just below the top
// 7) are constant; the rotation moves them to bits 8 .. 7 + shard_bits, where the placement does
// not look: the directory uses the top bits, the tag the low 7 bits, the first group the 16 bits
// above the constant ones.
inline std::uint64_t placement_hash(std::uint64_t hash, unsigned shard_bits) noexcept {
  return std::rotl(hash, static_cast<int>(shard_bits) + 15);
}

// Hashing constants of one shard: the table's SipHash key and the number of hash bits that
// choose the shard (constant within the shard, so the placement skips them).
struct ShardHashState {
  SipKey key;
  unsigned shard_bits = 0;
  std::uint32_t salt = 0;  // the shard's own number: staggers when its segments split
};

class ShardTable {
 public:
  // A segment grows alone up to this many groups of 16 slots (1 065 entries, a block of
  // exactly 5 pages); past it, it splits. Moving 1 065 entries, each rehashed (a long pair's
  // key is read from its block), takes some tens of microseconds.
  static constexpr std::uint32_t MAX_GROUPS = 71;
  // Each segment splits at its own size between MIN_SPLIT_GROUPS and MAX_GROUPS, taken from
  // its prefix and the shard's salt. Segments that all split at one size would all be just
  // split (about 2/3 full) at the same table sizes, as the whole table was when it doubled;
  // staggered, the table's fill stays near the average at every size.
  static constexpr std::uint32_t MIN_SPLIT_GROUPS = 36;
  // A segment of fewer groups grows two-fold (up to this size) rather than by a quarter: a
  // young table fills with half the moves, and a small segment's slack is few bytes.
  static constexpr std::uint32_t DOUBLING_BELOW = 32;
  // Entries per group right after a segment is rebuilt (81 % of 16 slots). Measured against
  // 12 (75 %): about 2 bytes per key less at 1.5M keys, for more frequent rebuilds.
  static constexpr double GROWN_PER_GROUP = 13.0;
  // The directory depth limit, far beyond any table that fits in memory; a segment at this
  // depth grows past MAX_GROUPS instead of splitting.
  static constexpr unsigned MAX_DEPTH = 20;

  // An empty table of one one-group segment. `hs` must outlive the table.
  explicit ShardTable(const ShardHashState* hs);
  ~ShardTable();
  ShardTable(const ShardTable&) = delete;
  ShardTable& operator=(const ShardTable&) = delete;
  void swap(ShardTable& other) noexcept;
  // Points the table at another shard's hashing state with the same contents (after a swap
  // between the shards of sibling tables, see Coremap::replace_at_once).
  void rebind(const ShardHashState* hs) noexcept { hs_ = hs; }

  // Replaces the (empty) layout with segments for about `entries` entries at GROWN_PER_GROUP.
  void reserve(std::size_t entries);
  // Replaces the (empty) layout with segments that hold exactly the keys whose SipHashes
  // hash_at(0) .. hash_at(n - 1) are, filled to the limit: a table loaded whole, with no slack.
  template <typename HashAt>
  void size_to_fit(std::size_t n, HashAt&& hash_at);

  // The stored pair of `key` (whose SipHash is `hash`); a null entry when absent.
  PairRef find(std::uint64_t hash, std::string_view key) const noexcept;
  // Inserts `pair` unless its key is present. Returns the stored pair and whether it is new;
  // `pair` is moved from only when inserted. A segment emptied by growth goes to `spent`.
  std::pair<PairRef, bool> try_emplace(std::uint64_t hash, Pair& pair, SpentSegment& spent);
  // For a caller that applies several keys in a row: asks for the cache line of the directory
  // slot of `hash`, and (once that is in, a few keys later) for the lines its segment's find
  // reads first, so that the misses of the next keys overlap with the work on this one.
  void prefetch_slot(std::uint64_t hash) const noexcept {
    __builtin_prefetch(&dir_[index(placement(hash))]);
  }
  void prefetch_segment(std::uint64_t hash) const noexcept {
    const std::uint64_t p = placement(hash);
    const DirSlot d = dir_[index(p)];
    d.segment->prefetch(probe(p), d.groups);
  }
  // Removes the pair of `key` and hands it over; false when absent.
  bool take(std::uint64_t hash, std::string_view key, Pair& out) noexcept;

  std::size_t size() const noexcept { return size_; }
  // The bytes the table holds, exactly (what the gauge was told may lag by a step).
  std::int64_t bytes() const noexcept { return bytes_; }
  // Stores `p` in the slot of `e` (a pair of this table) and hands back the pair that was there.
  Pair exchange(PairRef e, Pair&& p) noexcept;

  // Calls fn(PairView) for every entry, segment after segment in directory order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (std::size_t i = 0; i < dir_.size(); i += span_of(*dir_[i].segment)) {
      dir_[i].segment->for_each(fn);
    }
  }

  // Layout figures, for tests and benchmarks.
  unsigned depth() const noexcept { return depth_; }
  std::size_t segment_count() const noexcept;
  std::size_t slot_count() const noexcept;

 private:
  // A directory slot carries its segment's group count, so that a lookup reads the segment's
  // control bytes and entries but not its header.
  struct DirSlot {
    Segment* segment;
    std::uint32_t groups;
  };
  static DirSlot slot_of(Segment* s) noexcept { return DirSlot{s, s->groups()}; }
  // A segment of at least `groups` groups (more when they fit in its last page).
  static Segment* new_segment(std::uint32_t groups, std::uint8_t depth);

  // The most groups the segment of depth `depth` at directory slot `at` grows to before it
  // splits.
  std::uint32_t split_limit(std::size_t at, unsigned depth) const noexcept;
  std::uint64_t placement(std::uint64_t hash) const noexcept;
  Probe probe(std::uint64_t placement) const noexcept;
  std::size_t index(std::uint64_t placement) const noexcept {
    return depth_ == 0 ? 0 : static_cast<std::size_t>(placement >> (64 - depth_));
  }
  std::size_t span_of(const Segment& s) const noexcept {
    return std::size_t{1} << (depth_ - s.depth());
  }
  // Rebuilds or splits the full segment at directory slot `at`; returns the segment that now
  // holds the keys of placement `p`. The emptied segment goes to `spent`.
  Segment* make_room(std::size_t at, std::uint64_t p, SpentSegment& spent);
  // Moves every entry of `from` (whose placements are given in iteration order) into `to0`, or
  // into `to1` when `split_bit` of its placement is set (to1 null: no split). `from` keeps its
  // block, with entries that are no longer its own: the caller frees it with free_block.
  void relocate(Segment* from, const std::uint64_t* placements, Segment* to0, Segment* to1,
                unsigned split_bit) noexcept;
  void lay_out(unsigned depth, const std::vector<std::uint32_t>& groups_per_segment);
  void free_all() noexcept;
  // Adds `delta` to the table's bytes and reports to the gauge once they moved a step.
  void charge(std::int64_t delta) noexcept;
  std::int64_t directory_bytes() const noexcept {
    return static_cast<std::int64_t>(dir_.capacity() * sizeof(DirSlot));
  }

  const ShardHashState* hs_;
  std::vector<DirSlot> dir_;  // 2^depth_ slots
  unsigned depth_ = 0;
  std::size_t size_ = 0;
  std::int64_t bytes_ = 0;     // directory, segments and long pairs
  std::int64_t reported_ = 0;  // the part of bytes_ the gauge knows
};

template <typename HashAt>
void ShardTable::size_to_fit(std::size_t n, HashAt&& hash_at) {
  constexpr std::size_t MOST = std::size_t{MAX_GROUPS} * Segment::MAX_PER_GROUP;
  unsigned depth = 0;
  while (depth < MAX_DEPTH && (n >> depth) > MOST * 7 / 8) ++depth;
  std::vector<std::uint32_t> counts;
  for (;;) {
    counts.assign(std::size_t{1} << depth, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t p = placement(hash_at(i));
      ++counts[depth == 0 ? 0 : static_cast<std::size_t>(p >> (64 - depth))];
    }
    bool fits = true;
    for (std::uint32_t c : counts) fits = fits && c <= MOST;
    if (fits || depth == MAX_DEPTH) break;
    ++depth;
  }
  for (std::uint32_t& c : counts) c = Segment::groups_for(c, Segment::MAX_PER_GROUP);
  lay_out(depth, counts);
}

}  // namespace kord::coredb
