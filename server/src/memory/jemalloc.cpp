#include "memory/jemalloc.h"

#include <string>

namespace kord::memory {
namespace {

// jemalloc's flag encodings (MALLOCX_ARENA, MALLOCX_TCACHE_NONE).
constexpr int arena_flag(unsigned arena) { return static_cast<int>(arena + 1) << 20; }
constexpr int NO_THREAD_CACHE = 1 << 8;

}  // namespace

int create_quiet_arena() noexcept {
  if (mallocx == nullptr || sdallocx == nullptr || nallocx == nullptr || mallctl == nullptr) {
    return -1;
  }
  unsigned arena = 0;
  std::size_t len = sizeof arena;
  if (mallctl("arenas.create", &arena, &len, nullptr, 0) != 0) return -1;
  long decay = 0;
  try {
    const std::string prefix = "arena." + std::to_string(arena);
    mallctl((prefix + ".dirty_decay_ms").c_str(), nullptr, nullptr, &decay, sizeof decay);
    mallctl((prefix + ".muzzy_decay_ms").c_str(), nullptr, nullptr, &decay, sizeof decay);
  } catch (...) {
    // Without the names the arena keeps the default decay: slower to give memory back, no
    // less correct.
  }
  return arena_flag(arena) | NO_THREAD_CACHE;
}

}  // namespace kord::memory
