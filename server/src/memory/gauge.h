#pragma once
// The process's own account of the memory it holds, and the limit it keeps to.
//
// Three parts are counted: the table (every ShardTable reports its bytes here, in steps of at
// least TABLE_STEP, from under its own shard lock, so that no write touches this shared line
// but one in many), the connections' buffers and save images (reported when their capacity
// changes, which is rare), and the baseline (what the process held before it loaded its data:
// code, threads, the allocator's own state). The sum, used(), is a little behind the table's
// exact bytes: by less than TABLE_STEP per shard table alive, either way.
//
// The limit: writes that grow the table are refused once used() reaches the write mark, which
// sits below the limit by a room kept for buffers (write_mark()), so that readers are still
// answered at the mark; a buffer that would take used() past the limit itself is refused
// (its connection is closed). Without a limit (0) every check is one relaxed load.
//
// Thread-safe: any thread may report and check at any time. set_limit and set_baseline are
// called once at start-up, before serving (tests may call them again).

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kord::memory {

// A ShardTable reports when its bytes moved this far from what it last reported.
inline constexpr std::int64_t TABLE_STEP = 8 * 1024;
// The room kept below the limit for buffers: a sixteenth of the limit, at most this.
inline constexpr std::uint64_t MOST_BUFFER_ROOM = 64ull * 1024 * 1024;

namespace detail {
struct alignas(64) Line {
  std::atomic<std::int64_t> value{0};
};
struct Gauge {
  Line table;
  Line buffers;
  std::atomic<std::uint64_t> limit{0};
  std::atomic<std::uint64_t> write_mark{0};
  std::atomic<std::uint64_t> baseline{0};
};
Gauge& gauge() noexcept;
}  // namespace detail

inline void add_table_bytes(std::int64_t delta) noexcept {
  detail::gauge().table.value.fetch_add(delta, std::memory_order_relaxed);
}
inline void add_buffer_bytes(std::int64_t delta) noexcept {
  detail::gauge().buffers.value.fetch_add(delta, std::memory_order_relaxed);
}

// The parts, as last reported (the table's may be a little behind).
std::int64_t table_bytes() noexcept;
std::int64_t buffer_bytes() noexcept;
std::uint64_t baseline() noexcept;
// baseline + table + buffers, never below 0.
std::uint64_t used() noexcept;

// 0: no limit.
inline std::uint64_t limit() noexcept {
  return detail::gauge().limit.load(std::memory_order_relaxed);
}
// The limit less the buffer room; 0 without a limit.
std::uint64_t write_mark() noexcept;
// Sets the limit and the write mark that follows from it.
void set_limit(std::uint64_t bytes) noexcept;
void set_baseline(std::uint64_t bytes) noexcept;

// True when a limit is set and used() has reached the write mark.
inline bool at_write_mark() noexcept {
  const std::uint64_t mark = detail::gauge().write_mark.load(std::memory_order_relaxed);
  return mark != 0 && used() >= mark;
}
// Adds `bytes` to the buffers' part when that keeps used() within the limit (always without
// one) and returns true; otherwise adds nothing and returns false. Two threads that reserve at
// once cannot both pass on the same room.
bool try_add_buffer_bytes(std::size_t bytes) noexcept;

// What the allocator really hands out for a request of `bytes`: its size class (classes of
// 8 and 16 bytes, steps of 16 up to 128, then four classes per doubling). A block costs its
// class whether its tail is used or not.
constexpr std::size_t allocation_size(std::size_t bytes) noexcept {
  if (bytes <= 8) return 8;
  if (bytes <= 128) return (bytes + 15) & ~std::size_t{15};
  const unsigned top = 63u - static_cast<unsigned>(__builtin_clzll(bytes - 1));  // 2^top < bytes
  const std::size_t step = std::size_t{1} << (top - 2);
  return (bytes + step - 1) & ~(step - 1);
}

}  // namespace kord::memory
