/*
 * Builds the stored form of a pair and hands its value out as a Data. The constructor picks the
 * layout once and records it in the length byte, and both value getters branch on that byte alone.
 * Taking the value passes on the pair's own block reference, while viewing it adds one.
 */
#include "coredb/entry.h"

namespace kord::coredb {

namespace {

constexpr std::size_t MOST_INLINE = sizeof(Entry);

bool fits_inline(std::size_t key, std::size_t value) noexcept {
  // Each length must also fit in four bits of the length byte.
  return key <= Data::INLINE_CAPACITY && value <= Data::INLINE_CAPACITY &&
         key + value <= MOST_INLINE;
}

// LEB128: seven bits a byte, low bits first, the top bit set on every byte but the last.
std::size_t put_length(std::uint64_t n, unsigned char* out) noexcept {
  std::size_t i = 0;
  // The cast keeps the low eight bits, so 300 is written as 0xac 0x02.
  for (; n >= 0x80; n >>= 7) out[i++] = static_cast<unsigned char>(n | 0x80);
  out[i++] = static_cast<unsigned char>(n);
  return i;
}

}  // namespace

Pair::Pair(std::string_view key, std::string_view value) : entry_{}, lens_(0) {
  const std::size_t k = key.size();
  const std::size_t v = value.size();
  if (fits_inline(k, v)) {
    if (k != 0) std::memcpy(entry_.bytes, key.data(), k);
    if (v != 0) std::memcpy(entry_.bytes + k, value.data(), v);
    lens_ = static_cast<unsigned char>(k << 4 | v);
    return;
  }
  // Ten groups of seven bits cover any 64-bit length.
  unsigned char length[10];
  const std::size_t n = put_length(k, length);
  void* block = Data::new_block(v + n + k);
  char* at = Data::block_bytes(block);
  if (v != 0) std::memcpy(at, value.data(), v);
  std::memcpy(at + v, length, n);
  if (k != 0) std::memcpy(at + v + n, key.data(), k);
  const std::uint64_t size = v;
  std::memcpy(entry_.bytes, &block, sizeof block);
  std::memcpy(entry_.bytes + 8, &size, sizeof size);
  lens_ = HEAP_PAIR;
}

Data Pair::take_value() noexcept {
  if (lens_ != HEAP_PAIR) {
    Data copy(value());
    lens_ = 0;
    return copy;
  }
  void* block = entry_detail::block_of(entry_);
  const auto size = static_cast<std::size_t>(entry_detail::heap_value_size(entry_));
  // Clearing the length byte keeps the destructor from releasing the reference that the returned
  // Data now owns.
  lens_ = 0;
  entry_ = Entry{};
  return Data::adopt_block(block, size);
}

Data PairView::value_data() const noexcept {
  if (lens != HEAP_PAIR) return Data(value());
  return Data::share_block(entry_detail::block_of(*entry),
                           static_cast<std::size_t>(entry_detail::heap_value_size(*entry)));
}

}  // namespace kord::coredb
