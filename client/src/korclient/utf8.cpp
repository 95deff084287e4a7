#include "korclient/utf8.h"

#include <cstdint>

namespace korclient {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct LeadRule {
  std::size_t length;       // bytes in the whole sequence; 0 for a byte that cannot lead
  std::uint8_t second_min;  // the second byte's range is narrower for some leads
  std::uint8_t second_max;
};

// Well-formed sequences by lead byte, as tabulated by the Unicode Standard.
constexpr LeadRule rule_for(std::uint8_t lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};
  if (lead < 0xE0) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead < 0xF0) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead < 0xF4) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Length of the well-formed sequence at `pos`, or 0 with `bad_len` set to the length of the
// maximal ill-formed subpart to replace.
std::size_t sequence_at(std::string_view s, std::size_t pos, std::size_t& bad_len) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const LeadRule rule = rule_for(byte(pos));
  if (rule.length == 0) {
    bad_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k < rule.length; ++k) {
    const std::uint8_t lo = k == 1 ? rule.second_min : 0x80;
    const std::uint8_t hi = k == 1 ? rule.second_max : 0xBF;
    if (pos + k >= s.size() || byte(pos + k) < lo || byte(pos + k) > hi) {
      bad_len = k;
      return 0;
    }
  }
  return rule.length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad_len = 0;
    if (const std::size_t len = sequence_at(bytes, pos, bad_len); len != 0) {
      out.append(bytes.substr(pos, len));
      pos += len;
    } else {
      out.append(REPLACEMENT);
      pos += bad_len;
    }
  }
  return out;
}

}  // namespace korclient
