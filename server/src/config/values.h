#pragma once
// Small value checks shared by the command-line and file readers (numbers and UTF-8 come from
// libkor's text helpers).

#include <cstdint>
#include <optional>
#include <string_view>

namespace kord::config {

// The interval a timer can use: 0 becomes 1 and anything above MAX_DURATION_SECS becomes
// MAX_DURATION_SECS, each with a warning under "kord::config" naming `what` (for example
// "BGSAVE" or "snapshot").
std::uint64_t clamp_duration(std::uint64_t secs, std::string_view what);

}  // namespace kord::config
