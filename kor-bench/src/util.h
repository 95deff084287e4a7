#pragma once
// Reading the numbers of kor-bench's command line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korbench {

// An unsigned decimal number with an optional leading '+', nothing else: no spaces, no '-',
// at least one digit. Empty on any other text or on overflow of the type.
std::optional<std::uint16_t> parse_u16(std::string_view text);
std::optional<std::size_t> parse_usize(std::string_view text);

}  // namespace korbench
