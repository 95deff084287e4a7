#pragma once
// Small value checks shared by the command-line and file readers. Pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kord::config {

// An optional leading '+' followed by one or more ASCII decimal digits whose value fits in
// `max`; empty otherwise (signs other than a single '+', spaces, empty text, overflow).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The interval a timer can use: 0 becomes 1 and anything above MAX_DURATION_SECS becomes
// MAX_DURATION_SECS, each with a warning under "kord::config" naming `what` (for example
// "BGSAVE" or "snapshot").
std::uint64_t clamp_duration(std::uint64_t secs, std::string_view what);

}  // namespace kord::config
