/*
 * Parses 16-bit and size_t decimals through one shared template, whose type argument sets the
 * accepted range.
 */
#include "util.h"

#include "korclient/decimal.h"

namespace korbench {

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  return korclient::parse_decimal<std::uint16_t>(text);
}

std::optional<std::size_t> parse_usize(std::string_view text) {
  return korclient::parse_decimal<std::size_t>(text);
}

}  // namespace korbench
