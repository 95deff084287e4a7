#pragma once
// Entry: one key and its value as a segment slot stores them, in 16 bytes plus a length byte.
//
// Inline pairs: when the key and the value are each at most Data::INLINE_CAPACITY bytes and
// together at most 16, the entry holds the key's bytes followed by the value's, and the length
// byte is key length * 16 + value length.
//
// Heap pairs: every other pair lives in one Data block, the reference count followed by the
// value's bytes, the key's length (LEB128: one byte below 128) and the key's bytes. The entry
// holds the block pointer (bytes 0..7) and the value's length (bytes 8..15); the length byte is
// HEAP_PAIR (0xff, which read as key 15 + value 15 is never an inline pair). The value comes
// first so that a Data of the block's first bytes is the value: a reader's copy shares the
// block (one count increment, no copy) and stays valid after the pair is removed or
// overwritten. Lengths are 64-bit (the block's key length has no limit), so every size the
// server accepts fits. An 8-byte key with a 64-byte value is a 4 + 64 + 1 + 8 = 77-byte block,
// which the allocator serves from its 80-byte class.
//
// Entries hold no pointer into themselves: a segment moves them byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "coredb/data.h"
#include "memory/gauge.h"

namespace kord::coredb {

struct Entry {
  alignas(8) unsigned char bytes[16];
};

static_assert(sizeof(Entry) == 16);

inline constexpr unsigned char HEAP_PAIR = 0xff;

namespace entry_detail {

inline void* block_of(const Entry& e) noexcept {
  void* b;
  std::memcpy(&b, e.bytes, sizeof b);
  return b;
}

inline std::uint64_t heap_value_size(const Entry& e) noexcept {
  std::uint64_t n;
  std::memcpy(&n, e.bytes + 8, sizeof n);
  return n;
}

inline std::string_view key_of(const Entry& e, unsigned char lens) noexcept {
  if (lens != HEAP_PAIR) return {reinterpret_cast<const char*>(e.bytes), std::size_t{lens} >> 4};
  const auto* at =
      reinterpret_cast<const unsigned char*>(Data::block_bytes(block_of(e))) + heap_value_size(e);
  std::uint64_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const unsigned char b = *at++;
    n |= std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80u) == 0) break;
  }
  return {reinterpret_cast<const char*>(at), static_cast<std::size_t>(n)};
}

inline std::string_view value_of(const Entry& e, unsigned char lens) noexcept {
  if (lens != HEAP_PAIR) {
    return {reinterpret_cast<const char*>(e.bytes) + (lens >> 4), std::size_t{lens} & 0xfu};
  }
  return {Data::block_bytes(block_of(e)), static_cast<std::size_t>(heap_value_size(e))};
}

}  // namespace entry_detail

// A stored pair seen in place (read only).
struct PairView {
  const Entry* entry;
  unsigned char lens;

  std::string_view key() const noexcept { return entry_detail::key_of(*entry, lens); }
  std::string_view value() const noexcept { return entry_detail::value_of(*entry, lens); }
  // Asks for the cache line where a heap pair's key starts (an inline key is in the entry).
  void prefetch_key() const noexcept {
    if (lens == HEAP_PAIR) {
      __builtin_prefetch(Data::block_bytes(entry_detail::block_of(*entry)) +
                         entry_detail::heap_value_size(*entry));
    }
  }
  // A copy of the key (a new block for keys above Data::INLINE_CAPACITY).
  Data key_data() const { return Data(key()); }
  // What the pair holds outside its entry: its block at the allocator's size class (the
  // reference count, the value, the key's length and the key), 0 for an inline pair.
  std::size_t heap_bytes() const noexcept {
    if (lens != HEAP_PAIR) return 0;
    const std::size_t k = key().size();
    std::size_t length_bytes = 1;
    for (std::size_t n = k; n >= 0x80; n >>= 7) ++length_bytes;
    return memory::allocation_size(Data::BLOCK_HEADER + entry_detail::heap_value_size(*entry) +
                                   length_bytes + k);
  }
  // The value: an inline copy, or a Data sharing the pair's block.
  Data value_data() const noexcept;
};

class Pair;

// A stored pair in place, writable.
struct PairRef {
  Entry* entry;
  unsigned char* lens;

  PairView view() const noexcept { return {entry, *lens}; }
  // Stores `p` here and hands back the pair that was here.
  Pair exchange(Pair&& p) const noexcept;
};

// A pair outside the table, owning what its entry holds; what a writer builds before it takes
// the shard lock, and what a removal hands back.
class Pair {
 public:
  Pair() noexcept : entry_{}, lens_(0) {}  // empty key, empty value
  Pair(std::string_view key, std::string_view value);
  Pair(Pair&& other) noexcept : entry_(other.entry_), lens_(other.lens_) { other.lens_ = 0; }
  Pair& operator=(Pair&& other) noexcept;
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() { drop(); }

  PairView view() const noexcept { return {&entry_, lens_}; }
  std::string_view key() const noexcept { return view().key(); }
  std::string_view value() const noexcept { return view().value(); }
  bool on_heap() const noexcept { return lens_ == HEAP_PAIR; }
  // The value, taking over the pair's block; the pair is left empty.
  Data take_value() noexcept;

  // Moves the pair into a slot's entry and length byte (whose previous content the caller
  // has taken or destroyed); the pair is left empty.
  void store(Entry& e, unsigned char& lens) noexcept;
  // Takes over what a slot holds; the caller then treats the slot as empty.
  static Pair take_from(const Entry& e, unsigned char lens) noexcept;

 private:
  void drop() noexcept {
    if (lens_ == HEAP_PAIR) Data::release_block(entry_detail::block_of(entry_));
  }

  Entry entry_;
  unsigned char lens_;
};

inline Pair& Pair::operator=(Pair&& other) noexcept {
  if (this != &other) {
    drop();
    entry_ = other.entry_;
    lens_ = other.lens_;
    other.lens_ = 0;
  }
  return *this;
}

inline void Pair::store(Entry& e, unsigned char& lens) noexcept {
  e = entry_;
  lens = lens_;
  lens_ = 0;
}

inline Pair Pair::take_from(const Entry& e, unsigned char lens) noexcept {
  Pair p;
  p.entry_ = e;
  p.lens_ = lens;
  return p;
}

inline Pair PairRef::exchange(Pair&& p) const noexcept {
  Pair old = Pair::take_from(*entry, *lens);
  p.store(*entry, *lens);
  return old;
}

}  // namespace kord::coredb
