#include "memory/buffer.h"

#include <new>
#include <string>

#include "memory/gauge.h"

// jemalloc's extended interface, weak so that a process without it links too.
extern "C" {
void* mallocx(std::size_t size, int flags) __attribute__((weak));
void sdallocx(void* ptr, std::size_t size, int flags) __attribute__((weak));
int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));
}

namespace kord::memory {
namespace {

// jemalloc's flag encodings (MALLOCX_ARENA, MALLOCX_TCACHE_NONE).
constexpr int arena_flag(unsigned arena) { return static_cast<int>(arena + 1) << 20; }
constexpr int NO_THREAD_CACHE = 1 << 8;

// The flags for large buffers, or -1 to use operator new.
int large_flags() noexcept {
  static const int flags = [] {
    if (mallocx == nullptr || sdallocx == nullptr || mallctl == nullptr) return -1;
    unsigned arena = 0;
    std::size_t len = sizeof arena;
    if (mallctl("arenas.create", &arena, &len, nullptr, 0) != 0) return -1;
    long decay = 0;
    const std::string prefix = "arena." + std::to_string(arena);
    mallctl((prefix + ".dirty_decay_ms").c_str(), nullptr, nullptr, &decay, sizeof decay);
    mallctl((prefix + ".muzzy_decay_ms").c_str(), nullptr, nullptr, &decay, sizeof decay);
    return arena_flag(arena) | NO_THREAD_CACHE;
  }();
  return flags;
}

}  // namespace

Buffer::Buffer(std::size_t bytes) : Buffer(bytes == 0 ? 1 : bytes, Counted{}) {
  add_buffer_bytes(static_cast<std::int64_t>(size_));
}

std::optional<Buffer> Buffer::within_limit(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (!try_add_buffer_bytes(bytes)) return std::nullopt;
  try {
    return Buffer(bytes, Counted{});
  } catch (...) {
    add_buffer_bytes(-static_cast<std::int64_t>(bytes));
    throw;
  }
}

// The block alone: the caller has counted it.
Buffer::Buffer(std::size_t bytes, Counted) : size_(bytes) {
  const int flags = size_ >= LARGE ? large_flags() : -1;
  if (flags < 0) {
    data_ = static_cast<char*>(::operator new(size_));
  } else {
    data_ = static_cast<char*>(mallocx(size_, flags));
    if (data_ == nullptr) throw std::bad_alloc();
  }
}

Buffer::~Buffer() {
  if (data_ == nullptr) return;
  add_buffer_bytes(-static_cast<std::int64_t>(size_));
  const int flags = size_ >= LARGE ? large_flags() : -1;
  if (flags < 0) {
    ::operator delete(data_);
  } else {
    sdallocx(data_, size_, flags);
  }
}

}  // namespace kord::memory
