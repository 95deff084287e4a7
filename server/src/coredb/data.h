#pragma once
// Data: an immutable byte string with shared ownership; every key and value of the table.
//
// Sixteen bytes. Strings of up to INLINE_CAPACITY bytes are stored inside the object itself
// (no heap block, no reference count); longer ones live in one reference-counted heap block
// holding the bytes, shared by every copy and freed with the last one. A reader that holds a
// copy keeps valid bytes even after the key is deleted or overwritten. Copies may be used from
// any thread (the count is atomic); a single Data object is not to be assigned concurrently.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kord::coredb {

class Data {
 public:
  static constexpr std::size_t INLINE_CAPACITY = 15;
  // The bytes a block takes before the ones it holds (its reference count).
  static constexpr std::size_t BLOCK_HEADER = 4;

  Data() noexcept;  // the empty Data: owns no storage
  explicit Data(std::string_view bytes);
  explicit Data(const std::string& bytes) : Data(std::string_view(bytes)) {}
  explicit Data(const char* text) : Data(std::string_view(text)) {}  // up to the first NUL
  Data(const Data& other) noexcept;
  Data(Data&& other) noexcept;
  Data& operator=(const Data& other) noexcept;
  Data& operator=(Data&& other) noexcept;
  ~Data();

  const char* data() const noexcept;
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: lookups by bytes

  friend bool operator==(const Data& a, const Data& b) noexcept { return a.view() == b.view(); }

  // Shared blocks, for a store that keeps more in one block than a single Data shows (the
  // table keeps a long key and its value together). A block starts with the bytes a Data
  // shows and is freed when its last reference goes.
  //
  // A new block with room for `bytes` bytes and one reference, held by the caller.
  static void* new_block(std::size_t bytes);
  static char* block_bytes(void* block) noexcept;
  static const char* block_bytes(const void* block) noexcept;
  // One more reference to a block the caller can already reach (it holds one, or a lock keeps
  // the block's holder alive); dropped with release_block. Never allocates.
  static void retain_block(void* block) noexcept;
  // Drops the caller's reference.
  static void release_block(void* block) noexcept;
  // A Data of the block's first `size` bytes: above INLINE_CAPACITY it shares the block (one
  // more reference; no copy), otherwise it is an inline copy.
  static Data share_block(void* block, std::size_t size) noexcept;
  // The same, taking over the caller's reference to the block.
  static Data adopt_block(void* block, std::size_t size) noexcept;

 private:
  // The Data of a block's first `size` bytes: an inline copy, or (above INLINE_CAPACITY) a
  // view that owns one reference, which the caller provides.
  static Data from_block(void* block, std::size_t size) noexcept;

  // Implementation-defined 16-byte representation (see data.cpp).
  alignas(8) unsigned char repr_[16];
};

static_assert(sizeof(Data) == 16);

}  // namespace kord::coredb
