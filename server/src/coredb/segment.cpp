#include "coredb/segment.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "coredb/segment_memory.h"

namespace kord::coredb {

using segment_detail::DELETED;
using segment_detail::EMPTY;
using segment_detail::match;

Segment* Segment::create(std::uint32_t groups, std::uint8_t depth) {
  if (groups == 0) groups = 1;
  const std::size_t slots = std::size_t{groups} * GROUP;
  // The header keeps the control bytes 16-aligned, and 16 control and 16 length bytes per
  // group keep the entries 16-aligned, as the allocator's blocks are.
  void* mem = allocate_segment(block_bytes(groups));
  auto* s = ::new (mem) Segment();
  s->groups_ = groups;
  s->size_ = 0;
  s->used_ = 0;
  s->depth_ = depth;
  std::memset(s->ctrl(), EMPTY, slots);
  return s;
}

void Segment::destroy(Segment* s) noexcept {
  if (s == nullptr) return;
  if (s->size_ != 0) {
    const unsigned char* c = s->ctrl();
    for (std::uint32_t i = 0, n = s->slots(); i < n; ++i) {
      if (c[i] < 0x80) Pair::take_from(s->entries()[i], s->lens()[i]);  // dropped at once
    }
  }
  free_block(s);
}

void Segment::free_block(Segment* s) noexcept {
  free_segment(static_cast<void*>(s), block_bytes(s->groups_));
}

SpentSegment::~SpentSegment() {
  if (segment_ != nullptr) Segment::free_block(segment_);
}

void SpentSegment::hold(Segment* s) noexcept {
  if (segment_ != nullptr) Segment::free_block(segment_);
  segment_ = s;
}

std::size_t Segment::block_bytes(std::uint32_t groups) noexcept {
  const std::size_t slots = std::size_t{groups} * GROUP;
  return sizeof(Segment) + 2 * slots + slots * sizeof(Entry);
}

std::uint32_t Segment::groups_for(std::size_t entries, double per_group) noexcept {
  const double g = std::ceil(static_cast<double>(entries) / per_group);
  return g < 1 ? 1 : static_cast<std::uint32_t>(g);
}

void Segment::free(std::uint32_t slot) noexcept {
  unsigned char* group = ctrl() + (slot & ~(GROUP - 1));
  // A group with an EMPTY slot never stopped a probe from ending there, so no entry beyond it
  // depends on this slot being taken.
  if (match(group, EMPTY) != 0) {
    ctrl()[slot] = EMPTY;
    --used_;
  } else {
    ctrl()[slot] = DELETED;
  }
  --size_;
}

}  // namespace kord::coredb
