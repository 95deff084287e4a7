/*
 * Brings numeric settings into range in two ways: an interval outside its limits is moved to the
 * nearest one and logged, while a size that does not parse or fit gives an empty result and no log
 * line, leaving the report to the caller.
 */
#include "config/values.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "config/config.h"
#include "libkor/decimal.h"
#include "logging/log.h"

namespace kord::config {

std::uint64_t clamp_duration(std::uint64_t secs, std::string_view what) {
  auto& log = logging::get("kord::config");
  if (secs == 0) {
    log.warn("A {} duration of 0 seconds is not possible; using 1 second", what);
    return 1;
  }
  if (secs > MAX_DURATION_SECS) {
    log.warn("A {} duration of {} seconds is too long; using {} seconds (10 years)", what, secs,
             MAX_DURATION_SECS);
    return MAX_DURATION_SECS;
  }
  return secs;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  // K, M, G, T: 2^10, 2^20, 2^30, 2^40.
  constexpr std::string_view SUFFIXES = "KMGTkmgt";
  unsigned shift = 0;
  // The modulo folds lower case onto upper: 'm' is at index 5, 5 % 4 is 1, so the shift is 20.
  if (const auto at = text.empty() ? std::string_view::npos : SUFFIXES.find(text.back());
      at != std::string_view::npos) {
    shift = static_cast<unsigned>(10 * (at % 4 + 1));
    text.remove_suffix(1);
  }
  const auto n = libkor::parse_digits<std::uint64_t>(text);
  // Tested before shifting, since the shift would silently drop high bits: with G the largest
  // count is 17179869183.
  if (!n || *n > (UINT64_MAX >> shift)) return std::nullopt;
  return *n << shift;
}

}  // namespace kord::config
