#pragma once
// What the process knows about itself, read from /proc (Linux). Each is empty when it cannot
// be read. Pure readers; safe from any thread.

#include <cstdint>
#include <optional>

namespace kord::metrics {

std::optional<std::uint64_t> resident_memory_bytes();
// Seconds since the Unix epoch at which this process started.
std::optional<double> start_time_seconds();
std::optional<std::uint64_t> open_fds();

}  // namespace kord::metrics
