/*
 * Keeps the permits as elements of a bounded channel: acquire sends one in and waits while the
 * buffer is full, release takes one out without blocking.
 */
#include "dbnet/connection_limit.h"

#include <limits>

#include "dbnet/net_stats.h"

namespace kord::dbnet {

// A permit count too large for size_t is clamped, not truncated.
ConnectionLimit::ConnectionLimit(const asio::any_io_executor& executor, std::uint64_t permits)
    : taken_(executor, static_cast<std::size_t>(std::min<std::uint64_t>(
                           permits, std::numeric_limits<std::size_t>::max()))) {}

asio::awaitable<bool> ConnectionLimit::acquire() {
  if (taken_.try_send(error_code{})) co_return true;
  net_stats().limit_waits.fetch_add(1, std::memory_order_relaxed);
  auto [ec] = co_await taken_.async_send(error_code{}, AS_RESULT);
  co_return !ec;
}

void ConnectionLimit::release() noexcept {
  taken_.try_receive([](error_code) {});
}

}  // namespace kord::dbnet
