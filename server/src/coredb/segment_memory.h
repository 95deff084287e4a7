#pragma once
// Where the table's segments live. In a process that runs on jemalloc (the server), every
// segment comes from one arena of its own whose freed pages go back to the system at once; a
// process without it (tests, sanitizer builds) uses operator new.
//
// Why: a segment is freed each time it is rebuilt or split, and its successor is a little
// larger, so a freed block rarely fits the next request. In the threads' own arenas those
// blocks stay resident until the allocator's decay timer runs (seconds later) and are spread
// over every thread that ever wrote; one arena that returns them at once keeps the resident
// size at what the segments use, at the cost of one page-returning call per segment freed
// (a few microseconds, next to the tens it took to rebuild the segment).
//
// Thread-safe.

#include <cstddef>

namespace kord::coredb {

// Returns a block of `bytes` (16-aligned); throws std::bad_alloc when there is no memory.
void* allocate_segment(std::size_t bytes);
// Frees a block returned by allocate_segment with the same `bytes`.
void free_segment(void* block, std::size_t bytes) noexcept;
// The resident bytes a request of `bytes` really takes: the allocator's size class (whole
// pages from 16 KiB on). A segment is made as large as its block anyway is.
std::size_t segment_block_size(std::size_t bytes) noexcept;

}  // namespace kord::coredb
