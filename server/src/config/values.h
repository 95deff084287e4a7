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

// A size in bytes: decimal digits, then optionally one of K, M or G (either case) for
// kibibytes, mebibytes or gibibytes. At least 1; empty for any other text, for 0, and for a
// size that 64 bits cannot hold.
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace kord::config
