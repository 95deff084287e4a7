#include "coredb/segment_memory.h"

#include <new>

#include "memory/jemalloc.h"

namespace kord::coredb {

namespace {

constexpr std::size_t PAGE = 4096;
constexpr std::size_t LARGE = 16384;  // jemalloc's smallest block served by whole pages
constexpr int ALIGN_PAGE = 12;        // MALLOCX_ALIGN(4096): log2 of the alignment

// A large block is asked for page-aligned: otherwise jemalloc starts it at a random cache line
// of one more page (to spread cache indexes), and that page is one more resident per segment.
int page_alignment(std::size_t bytes) noexcept { return bytes >= LARGE ? ALIGN_PAGE : 0; }

// The flags for segment blocks, or -1 to use operator new.
int segment_flags() noexcept {
  static const int flags = memory::create_quiet_arena();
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
