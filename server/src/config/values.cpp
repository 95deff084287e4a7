#include "config/values.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "config/config.h"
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
  unsigned shift = 0;
  if (!text.empty()) {
    const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
    if (const auto at = std::string_view("KMG").find(last); at != std::string_view::npos) {
      shift = 10 * static_cast<unsigned>(at + 1);
      text.remove_suffix(1);
    }
  }
  // Digits only: from_chars alone would take a sign or stop early without complaint.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  if (n > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  return n << shift;
}

}  // namespace kord::config
