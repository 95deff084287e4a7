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

 private:
  // Implementation-defined 16-byte representation (see data.cpp).
  alignas(8) unsigned char repr_[16];
};

static_assert(sizeof(Data) == 16);

}  // namespace kord::coredb
