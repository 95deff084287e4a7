#include "coredb/data.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kord::coredb {

namespace {

// Representation. Byte 15 is the tag: 0..15 is the length of an inline string held in bytes
// 0..14; HEAP_TAG marks a heap string, with the block pointer in bytes 0..7 and the length in
// bytes 8..14 (56 bits, far above any size the server can hold in memory).
constexpr unsigned char HEAP_TAG = 0x80;
constexpr std::size_t TAG_AT = 15;
constexpr std::uint64_t LEN_MASK = (std::uint64_t{1} << 56) - 1;

// One allocation: a 4-byte count followed directly by the bytes.
struct Block {
  std::atomic<std::uint32_t> refs;
  char* bytes() noexcept { return reinterpret_cast<char*>(this) + sizeof(Block); }
};
static_assert(sizeof(Block) == Data::BLOCK_HEADER);

Block* block_of(const unsigned char* repr) noexcept {
  Block* b;
  std::memcpy(&b, repr, sizeof b);
  return b;
}

std::uint64_t heap_len(const unsigned char* repr) noexcept {
  std::uint64_t w;
  std::memcpy(&w, repr + 8, sizeof w);
  return w & LEN_MASK;
}

bool is_heap(const unsigned char* repr) noexcept { return repr[TAG_AT] == HEAP_TAG; }

void retain(Block* b) noexcept {
  // Relaxed suffices for an increment: the caller already holds a reference.
  const auto before = b->refs.fetch_add(1, std::memory_order_relaxed);
  if (before == UINT32_MAX - 1) {
    // Wrapping would free a block still in use; refuse loudly instead.
    std::fputs("kord: Data reference count overflow\n", stderr);
    std::abort();
  }
}

void release(Block* b) noexcept {
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->refs.~atomic();
    ::operator delete(static_cast<void*>(b));
  }
}

}  // namespace

void* Data::new_block(std::size_t bytes) {
  void* mem = ::operator new(sizeof(Block) + bytes);
  auto* b = ::new (mem) Block{};
  b->refs.store(1, std::memory_order_relaxed);
  return b;
}

char* Data::block_bytes(void* block) noexcept { return static_cast<Block*>(block)->bytes(); }

const char* Data::block_bytes(const void* block) noexcept {
  return static_cast<const char*>(block) + sizeof(Block);
}

void Data::retain_block(void* block) noexcept { retain(static_cast<Block*>(block)); }

void Data::release_block(void* block) noexcept { release(static_cast<Block*>(block)); }

Data Data::share_block(void* block, std::size_t size) noexcept {
  if (size > INLINE_CAPACITY) retain(static_cast<Block*>(block));
  return from_block(block, size);
}

Data Data::adopt_block(void* block, std::size_t size) noexcept {
  Data d = from_block(block, size);
  if (size <= INLINE_CAPACITY) release(static_cast<Block*>(block));
  return d;
}

Data Data::from_block(void* block, std::size_t size) noexcept {
  Data d;
  auto* b = static_cast<Block*>(block);
  if (size <= INLINE_CAPACITY) {
    if (size != 0) std::memcpy(d.repr_, b->bytes(), size);
    d.repr_[TAG_AT] = static_cast<unsigned char>(size);
    return d;
  }
  std::memcpy(d.repr_, &b, sizeof b);
  const std::uint64_t w = static_cast<std::uint64_t>(size) | (std::uint64_t{HEAP_TAG} << 56);
  std::memcpy(d.repr_ + 8, &w, sizeof w);
  return d;
}

Data::Data() noexcept : repr_{} {}

Data::Data(std::string_view bytes) : repr_{} {
  const std::size_t n = bytes.size();
  if (n <= INLINE_CAPACITY) {
    if (n != 0) std::memcpy(repr_, bytes.data(), n);
    repr_[TAG_AT] = static_cast<unsigned char>(n);
    return;
  }
  void* mem = ::operator new(sizeof(Block) + n);
  auto* b = ::new (mem) Block{};
  b->refs.store(1, std::memory_order_relaxed);
  std::memcpy(b->bytes(), bytes.data(), n);
  std::memcpy(repr_, &b, sizeof b);
  const std::uint64_t w = static_cast<std::uint64_t>(n) | (std::uint64_t{HEAP_TAG} << 56);
  std::memcpy(repr_ + 8, &w, sizeof w);
}

Data::Data(const Data& other) noexcept {
  std::memcpy(repr_, other.repr_, sizeof repr_);
  if (is_heap(repr_)) retain(block_of(repr_));
}

Data::Data(Data&& other) noexcept {
  std::memcpy(repr_, other.repr_, sizeof repr_);
  std::memset(other.repr_, 0, sizeof other.repr_);
}

Data& Data::operator=(const Data& other) noexcept {
  if (this != &other) {
    // Retain first so that assigning a copy of the same block never frees it in between.
    if (is_heap(other.repr_)) retain(block_of(other.repr_));
    if (is_heap(repr_)) release(block_of(repr_));
    std::memcpy(repr_, other.repr_, sizeof repr_);
  }
  return *this;
}

Data& Data::operator=(Data&& other) noexcept {
  if (this != &other) {
    if (is_heap(repr_)) release(block_of(repr_));
    std::memcpy(repr_, other.repr_, sizeof repr_);
    std::memset(other.repr_, 0, sizeof other.repr_);
  }
  return *this;
}

Data::~Data() {
  if (is_heap(repr_)) release(block_of(repr_));
}

const char* Data::data() const noexcept {
  if (is_heap(repr_)) return block_of(repr_)->bytes();
  return reinterpret_cast<const char*>(repr_);
}

std::size_t Data::size() const noexcept {
  if (is_heap(repr_)) return static_cast<std::size_t>(heap_len(repr_));
  return repr_[TAG_AT];
}

}  // namespace kord::coredb
