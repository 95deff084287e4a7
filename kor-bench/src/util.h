#pragma once
// Small pieces of kor-bench with no I/O: reading the numbers of the command line, and finding
// where one response packet ends in a receive buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korbench {

// An unsigned decimal number with an optional leading '+', nothing else: no spaces, no '-',
// at least one digit. Empty on any other text or on overflow of the type.
std::optional<std::uint16_t> parse_u16(std::string_view text);
std::optional<std::size_t> parse_usize(std::string_view text);

// How far the framing of one response packet at the start of a buffer has got.
enum class FrameStatus { Complete, Incomplete, Malformed };

struct FrameScan {
  FrameStatus status;
  std::size_t length;  // bytes of the packet when Complete, else 0
};

// Walks the framing of one response packet (header, then every element, arrays included) at the
// start of `buffer` without decoding or copying anything, so a caller can read exactly one whole
// answer and no more. Nesting is followed with a counter, not recursion, so no answer can exhaust
// the stack. Element contents are skipped by their announced lengths, never scanned.
FrameScan scan_response(std::string_view buffer);

}  // namespace korbench
