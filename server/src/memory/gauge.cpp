/*
 * Keeps the process-wide counters behind the gauge's functions. Reporters add to the table and
 * buffer parts, start-up sets the baseline and limit, and the checks sum the parts. All accesses
 * are relaxed: the counters guard no other data.
 */
#include "memory/gauge.h"

#include <algorithm>

namespace kord::memory {

namespace detail {
Gauge& gauge() noexcept {
  static Gauge g;
  return g;
}
}  // namespace detail

std::int64_t table_bytes() noexcept {
  return detail::gauge().table.value.load(std::memory_order_relaxed);
}
std::int64_t buffer_bytes() noexcept {
  return detail::gauge().buffers.value.load(std::memory_order_relaxed);
}
std::uint64_t baseline() noexcept {
  return detail::gauge().baseline.load(std::memory_order_relaxed);
}

std::uint64_t used() noexcept {
  // Three separate loads, not a snapshot: parts changing meanwhile can make the sum briefly
  // negative, which as unsigned would look enormous.
  const std::int64_t sum = static_cast<std::int64_t>(baseline()) + table_bytes() + buffer_bytes();
  return sum < 0 ? 0 : static_cast<std::uint64_t>(sum);
}

std::uint64_t write_mark() noexcept {
  return detail::gauge().write_mark.load(std::memory_order_relaxed);
}

bool try_add_buffer_bytes(std::size_t bytes) noexcept {
  const auto n = static_cast<std::int64_t>(bytes);
  auto& buffers = detail::gauge().buffers.value;
  // Added first and checked after: of two threads at once, the later fetch_add sees the earlier
  // one's bytes in `before`.
  const std::int64_t before = buffers.fetch_add(n, std::memory_order_relaxed);
  const std::uint64_t most = limit();
  if (most == 0) return true;
  const std::int64_t after = static_cast<std::int64_t>(baseline()) + table_bytes() + before + n;
  if (after <= static_cast<std::int64_t>(most)) return true;
  buffers.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

void set_limit(std::uint64_t bytes) noexcept {
  auto& g = detail::gauge();
  // A limit of 16000 keeps 1000 and puts the mark at 15000; from 1 GiB up the room stays at 64
  // MiB.
  const std::uint64_t room = std::min(bytes / 16, MOST_BUFFER_ROOM);
  // A limit so small that no room is left still refuses writes at the limit itself.
  const std::uint64_t mark = bytes == 0 ? 0 : std::max<std::uint64_t>(bytes - room, 1);
  g.limit.store(bytes, std::memory_order_relaxed);
  g.write_mark.store(mark, std::memory_order_relaxed);
}

void set_baseline(std::uint64_t bytes) noexcept {
  detail::gauge().baseline.store(bytes, std::memory_order_relaxed);
}

}  // namespace kord::memory
