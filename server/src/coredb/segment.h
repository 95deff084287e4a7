#pragma once
// Segment: one small open-addressing hash table of entries, the unit a shard grows by.
//
// Layout of a segment: one heap block holding a 16-byte header (group count, live entries,
// used slots, local depth), then one control byte per slot, then one length byte per slot,
// then the 16-byte entries (entry.h: an inline pair, or a pointer to the block that holds a
// longer one, which the length byte tells apart). A slot costs 18 bytes. Slots come in groups
// of 16; a control byte is EMPTY, DELETED or the low 7 bits of the entry's placement hash (its
// tag), so one vector compare (SSE2; a portable loop elsewhere) tests a whole group for a key's
// tag. Entries are relocated byte for byte when the segment is rebuilt (they hold no pointer
// into themselves).
//
// A key's first group is chosen by 16 bits of its placement hash scaled to the group count
// (so any count of groups works, not only powers of two); probing visits the following groups
// in turn and stops at the first group with an EMPTY slot. A lookup asks for the first group's
// entries and length bytes while its control bytes arrive, so the memory reads overlap. A slot
// freed by a removal becomes EMPTY when its group still has an EMPTY slot (no probe ever passed
// that group), otherwise DELETED; rebuilding the segment drops the DELETED slots.
//
// Not thread-safe: the owning shard's lock guards every segment of the shard.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "coredb/entry.h"

namespace kord::coredb {

// Where a key goes in a segment, taken from its placement hash by the shard: the tag (7 bits)
// and 16 position bits that pick the first group.
struct Probe {
  unsigned char tag;
  std::uint16_t position;
};

class Segment;

// A segment whose entries were moved elsewhere, freed when the holder goes out of scope. The
// table hands it over instead of freeing it, so that a writer gives the block back after it
// released the shard lock: returning pages to the system is a system call that interrupts
// every core running the server, far too long to keep other writers of the shard waiting.
class SpentSegment {
 public:
  SpentSegment() noexcept = default;
  SpentSegment(const SpentSegment&) = delete;
  SpentSegment& operator=(const SpentSegment&) = delete;
  ~SpentSegment();

  void hold(Segment* s) noexcept;
  bool holds() const noexcept { return segment_ != nullptr; }

 private:
  Segment* segment_ = nullptr;
};

class Segment {
 public:
  static constexpr std::uint32_t GROUP = 16;
  // A segment takes new entries while used slots (live + DELETED) stay below 15/16 of its
  // slots. Tags keep the probing cheap that full: a group's 16 tags are compared at once, and
  // a wrong match (1 in 128 per slot) costs one key comparison.
  static constexpr std::uint32_t MAX_PER_GROUP = 15;

  // A segment of `groups` groups (at least 1), all slots EMPTY.
  static Segment* create(std::uint32_t groups, std::uint8_t depth);
  // Destroys the live entries and frees the block.
  static void destroy(Segment* s) noexcept;
  // Frees the block without touching the entries (they were relocated elsewhere).
  static void free_block(Segment* s) noexcept;
  // The size of the block of a segment of `groups` groups.
  static std::size_t block_bytes(std::uint32_t groups) noexcept;
  // The groups that hold `entries` at the given fill per group (rounded up, at least 1).
  static std::uint32_t groups_for(std::size_t entries, double per_group) noexcept;

  // The slot of the entry whose key is `key`, or -1. `groups` is groups(), passed in by a
  // caller that keeps it at hand.
  std::int32_t find(Probe p, std::string_view key, std::uint32_t groups) const noexcept;
  // The first free slot (EMPTY or DELETED) on the key's probe path. The caller checked that
  // the key is absent and that the segment may take an entry (`full()` is false).
  std::uint32_t free_slot(Probe p) const noexcept;
  // Asks for the cache lines a find() of `p` reads first (its first group's control bytes,
  // length bytes and entries), so that a caller that knows its next keys overlaps their misses.
  void prefetch(Probe p, std::uint32_t groups) const noexcept;
  // Stores `pair` in `slot` (returned by free_slot) with tag `p.tag`.
  void place(std::uint32_t slot, Probe p, Pair&& pair) noexcept {
    occupy(slot, p);
    pair.store(entries()[slot], lens()[slot]);
  }
  // Stores an entry taken byte for byte from another segment (which forgets it).
  void place_moved(std::uint32_t slot, Probe p, const Entry& e, unsigned char lens) noexcept {
    occupy(slot, p);
    entries()[slot] = e;
    this->lens()[slot] = lens;
  }
  // Hands over the pair in `slot` and frees the slot.
  Pair detach(std::uint32_t slot) noexcept {
    Pair out = Pair::take_from(entries()[slot], lens()[slot]);
    free(slot);
    return out;
  }

  bool full() const noexcept { return used_ >= groups_ * MAX_PER_GROUP; }
  bool live(std::uint32_t slot) const noexcept { return ctrl()[slot] < 0x80; }
  std::uint32_t slots() const noexcept { return groups_ * GROUP; }
  std::uint32_t groups() const noexcept { return groups_; }
  std::uint32_t size() const noexcept { return size_; }
  std::uint8_t depth() const noexcept { return depth_; }
  PairRef ref(std::uint32_t slot) noexcept { return {&entries()[slot], &lens()[slot]}; }
  PairView view(std::uint32_t slot) const noexcept { return {&entries()[slot], lens()[slot]}; }

  // Calls fn(PairView) for every live entry.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    const unsigned char* c = ctrl();
    const unsigned char* l = lens();
    const Entry* e = entries();
    for (std::uint32_t i = 0, n = slots(); i < n; ++i) {
      if (c[i] < 0x80) fn(PairView{&e[i], l[i]});
    }
  }

 private:
  Segment() = default;
  unsigned char* ctrl() noexcept { return reinterpret_cast<unsigned char*>(this + 1); }
  const unsigned char* ctrl() const noexcept {
    return reinterpret_cast<const unsigned char*>(this + 1);
  }
  unsigned char* lens() noexcept { return ctrl() + slots(); }
  const unsigned char* lens() const noexcept { return ctrl() + slots(); }
  Entry* entries() noexcept { return reinterpret_cast<Entry*>(ctrl() + 2 * slots()); }
  const Entry* entries() const noexcept {
    return reinterpret_cast<const Entry*>(ctrl() + 2 * slots());
  }
  // Marks `slot` as holding an entry with tag `p.tag`.
  void occupy(std::uint32_t slot, Probe p) noexcept;
  // Marks `slot` free (its entry was taken or destroyed).
  void free(std::uint32_t slot) noexcept;

  std::uint32_t groups_;
  std::uint32_t size_;  // live entries
  std::uint32_t used_;  // live entries + DELETED slots
  std::uint8_t depth_;  // local depth: how many top placement bits all its keys share
};

static_assert(sizeof(Segment) == 16);

namespace segment_detail {

constexpr unsigned char EMPTY = 0x80;
constexpr unsigned char DELETED = 0xfe;

// The group matches byte by byte, for processors without SSE2 (kept everywhere so that the
// tests can hold the vector forms to them).
inline std::uint32_t match_bytewise(const unsigned char* group, unsigned char b) noexcept {
  std::uint32_t bits = 0;
  for (unsigned i = 0; i < 16; ++i) bits |= std::uint32_t{group[i] == b} << i;
  return bits;
}

inline std::uint32_t match_free_bytewise(const unsigned char* group) noexcept {
  std::uint32_t bits = 0;
  for (unsigned i = 0; i < 16; ++i) bits |= std::uint32_t{(group[i] & 0x80u) != 0} << i;
  return bits;
}

// Bit i set when byte i of the group equals `b`.
inline std::uint32_t match(const unsigned char* group, unsigned char b) noexcept {
#if defined(__SSE2__)
  const __m128i g = _mm_load_si128(reinterpret_cast<const __m128i*>(group));
  return static_cast<std::uint32_t>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(g, _mm_set1_epi8(static_cast<char>(b)))));
#else
  return match_bytewise(group, b);
#endif
}

// Bit i set when slot i of the group is EMPTY or DELETED (the only bytes with the top bit set).
inline std::uint32_t match_free(const unsigned char* group) noexcept {
#if defined(__SSE2__)
  const __m128i g = _mm_load_si128(reinterpret_cast<const __m128i*>(group));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(g));
#else
  return match_free_bytewise(group);
#endif
}

inline std::uint32_t first_group(Probe p, std::uint32_t groups) noexcept {
  return static_cast<std::uint32_t>((std::uint64_t{p.position} * groups) >> 16);
}

// Asks for the cache line at `p`. g++ 12 drops some __builtin_prefetch calls as dead code (at
// -O1 and above, the ones of Segment::prefetch, whose addresses are computed from the segment's
// own pointer and are never loaded from nearby); a volatile asm statement is kept.
inline void prefetch_line(const void* p) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// Asks for the cache lines of a group's entries (16 entries of 16 bytes: 4 lines) and of its
// length bytes.
inline void prefetch_group(const void* entries, const void* lens) noexcept {
  const char* at = static_cast<const char*>(entries);
  for (int line = 0; line < 4; ++line) __builtin_prefetch(at + 64 * line);
  __builtin_prefetch(lens);
}

}  // namespace segment_detail

inline std::int32_t Segment::find(Probe p, std::string_view key,
                                  std::uint32_t groups) const noexcept {
  const unsigned char* c = ctrl();
  const unsigned char* l = c + std::size_t{groups} * GROUP;
  const Entry* e = reinterpret_cast<const Entry*>(l + std::size_t{groups} * GROUP);
  std::uint32_t g = segment_detail::first_group(p, groups);
  // The entry that matches is most likely in the first group: start loading its entries while
  // the control bytes arrive, so the memory reads overlap.
  segment_detail::prefetch_group(e + std::size_t{g} * GROUP, l + std::size_t{g} * GROUP);
  // At most 15/16 of the slots are used, so some group has an EMPTY slot and the loop ends.
  for (;;) {
    const unsigned char* group = c + std::size_t{g} * GROUP;
    for (std::uint32_t m = segment_detail::match(group, p.tag); m != 0; m &= m - 1) {
      const std::uint32_t slot = g * GROUP + static_cast<std::uint32_t>(std::countr_zero(m));
      if (entry_detail::key_of(e[slot], l[slot]) == key) return static_cast<std::int32_t>(slot);
    }
    if (segment_detail::match(group, segment_detail::EMPTY) != 0) return -1;
    if (++g == groups) g = 0;
  }
}

inline void Segment::prefetch(Probe p, std::uint32_t groups) const noexcept {
  const unsigned char* c = ctrl();
  const std::size_t slots = std::size_t{groups} * GROUP;
  const std::size_t g = std::size_t{segment_detail::first_group(p, groups)} * GROUP;
  const unsigned char* e = c + 2 * slots + g * sizeof(Entry);
  segment_detail::prefetch_line(this);  // the header: an insert checks the fill and counts
  segment_detail::prefetch_line(c + g);
  segment_detail::prefetch_line(c + slots + g);
  for (int line = 0; line < 4; ++line) segment_detail::prefetch_line(e + 64 * line);
}

inline std::uint32_t Segment::free_slot(Probe p) const noexcept {
  const unsigned char* c = ctrl();
  std::uint32_t g = segment_detail::first_group(p, groups_);
  for (;;) {
    const std::uint32_t m = segment_detail::match_free(c + std::size_t{g} * GROUP);
    if (m != 0) return g * GROUP + static_cast<std::uint32_t>(std::countr_zero(m));
    if (++g == groups_) g = 0;
  }
}

inline void Segment::occupy(std::uint32_t slot, Probe p) noexcept {
  unsigned char& c = ctrl()[slot];
  if (c == segment_detail::EMPTY) ++used_;
  c = p.tag;
  ++size_;
}

}  // namespace kord::coredb
