#include "coredb/segment_memory.h"

#include <new>
#include <string>

// jemalloc's extended interface, declared weak so that this library also links without it;
// each pointer is null unless the process runs on jemalloc.
extern "C" {
void* mallocx(std::size_t size, int flags) __attribute__((weak));
std::size_t nallocx(std::size_t size, int flags) __attribute__((weak));
void sdallocx(void* ptr, std::size_t size, int flags) __attribute__((weak));
int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));
}

namespace kord::coredb {

namespace {

// jemalloc's flag encodings (jemalloc.h: MALLOCX_ARENA, MALLOCX_TCACHE_NONE).
constexpr int arena_flag(unsigned arena) { return static_cast<int>(arena + 1) << 20; }
constexpr int NO_THREAD_CACHE = 1 << 8;
constexpr std::size_t PAGE = 4096;
constexpr std::size_t LARGE = 16384;  // jemalloc's smallest block served by whole pages
constexpr int ALIGN_PAGE = 12;        // MALLOCX_ALIGN(4096): log2 of the alignment

// A large block is asked for page-aligned: otherwise jemalloc starts it at a random cache line
// of one more page (to spread cache indexes), and that page is one more resident per segment.
int page_alignment(std::size_t bytes) noexcept { return bytes >= LARGE ? ALIGN_PAGE : 0; }

// The flags for segment blocks, or -1 to use operator new.
int segment_flags() noexcept {
  static const int flags = [] {
    if (mallocx == nullptr || sdallocx == nullptr || nallocx == nullptr || mallctl == nullptr) {
      return -1;
    }
    unsigned arena = 0;
    std::size_t len = sizeof arena;
    if (mallctl("arenas.create", &arena, &len, nullptr, 0) != 0) return -1;
    // Freed segment pages are returned at once rather than after the default decay.
    long decay = 0;
    const std::string prefix = "arena." + std::to_string(arena);
    mallctl((prefix + ".dirty_decay_ms").c_str(), nullptr, nullptr, &decay, sizeof decay);
    mallctl((prefix + ".muzzy_decay_ms").c_str(), nullptr, nullptr, &decay, sizeof decay);
    return arena_flag(arena) | NO_THREAD_CACHE;
  }();
  return flags;
}

}  // namespace

void* allocate_segment(std::size_t bytes) {
  const int flags = segment_flags();
  if (flags < 0) return ::operator new(bytes);
  void* p = mallocx(bytes, flags | page_alignment(bytes));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free_segment(void* block, std::size_t bytes) noexcept {
  const int flags = segment_flags();
  if (flags < 0) {
    ::operator delete(block);
    return;
  }
  sdallocx(block, bytes, flags | page_alignment(bytes));
}

std::size_t segment_block_size(std::size_t bytes) noexcept {
  const int flags = segment_flags();
  if (flags >= 0) {
    if (const std::size_t real = nallocx(bytes, flags | page_alignment(bytes)); real >= bytes) {
      return real;
    }
    return bytes;
  }
  // Without jemalloc only the page rounding of large blocks is certain.
  return bytes >= LARGE ? (bytes + PAGE - 1) / PAGE * PAGE : bytes;
}

}  // namespace kord::coredb
