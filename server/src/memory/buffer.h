#pragma once
// Buffer: the byte block of a connection's input or output buffer, counted in the process's
// gauge (memory/gauge.h) for as long as it lives.
//
// Large blocks (LARGE bytes and up) come from an allocator arena of their own whose freed pages
// go back to the system at once: a buffer that grew for one large request or answer is freed
// when that is done, and in the threads' own arenas its pages would stay resident, uncounted,
// until the allocator's decay timer ran (seconds later). Returning them costs one system call
// per large block freed, next to copying megabytes into it. A process without jemalloc (tests,
// sanitizer builds) uses operator new throughout.
//
// Not thread-safe: one owner; it may be freed on another thread than the one that made it.

#include <cstddef>
#include <optional>
#include <utility>

namespace kord::memory {

class Buffer {
 public:
  static constexpr std::size_t LARGE = 1024 * 1024;

  // `bytes` bytes, uninitialised; throws std::bad_alloc when there is no memory.
  explicit Buffer(std::size_t bytes);
  // The same, but only when it keeps the process within its memory limit (see
  // try_add_buffer_bytes); empty otherwise.
  static std::optional<Buffer> within_limit(std::size_t bytes);
  ~Buffer();
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* get() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  char& operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  struct Counted {};
  Buffer(std::size_t bytes, Counted);

  char* data_;
  std::size_t size_;
};

}  // namespace kord::memory
