#pragma once
// jemalloc's extended interface, declared weak so that every library also links without it:
// each pointer is null unless the process runs on jemalloc.

#include <cstddef>

extern "C" {
void* mallocx(std::size_t size, int flags) __attribute__((weak));
std::size_t nallocx(std::size_t size, int flags) __attribute__((weak));
void sdallocx(void* ptr, std::size_t size, int flags) __attribute__((weak));
int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));
}

namespace kord::memory {

// The mallocx flags of a new private arena that gives freed pages back at once (no decay) and
// bypasses the thread cache, or -1 when the process does not run on jemalloc. Blocks that are
// large and long-lived (table segments, big input buffers) live there, so that their memory
// leaves the process as soon as they are freed rather than after the default decay.
int create_quiet_arena() noexcept;

}  // namespace kord::memory
