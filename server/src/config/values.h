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

// A size in bytes: decimal digits, then optionally one of K, M, G or T (upper or lower case)
// for powers of 1024. Empty for any other text or a size above 2^64 - 1; 0 is a size (the
// settings that need at least 1 byte refuse it themselves).
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace kord::config
