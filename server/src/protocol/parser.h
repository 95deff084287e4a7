#pragma once
// The server's query parser: a pure function from buffered bytes to one parsed packet.
//
// `parse` never touches the network, never writes to the buffer and keeps no state between
// calls; it is safe to call from any thread. It allocates only the decoded texts and lists;
// every reservation made from an announced count is bounded by what the remaining bytes of the
// buffer could hold, so a huge count cannot exhaust memory.
//
// Checks run in a fixed order and the first fault decides the result:
//   - fewer than 3 bytes, or a header line that is only '*': Incomplete;
//   - a first byte other than '*' (a leading LF included): BadFraming;
//   - a header count of 0: EmptyPacket;
//   - then the elements in order, and finally the byte after the packet, which must be '*'
//     when there is one (BadFraming otherwise, and the complete packet is not returned).
// A count or length line is finished only by its LF: until the LF arrives the result is
// Incomplete (or BadNumber as soon as a non-digit or a 64-bit overflow shows). A line that is
// terminated but empty (a symbol directly followed by LF) can never be completed and is
// BadFraming.
//
// On success the caller drops exactly `consumed` bytes; whatever follows starts the next
// packet. On Incomplete it keeps the bytes and calls again, from the first byte, once more
// have arrived. On any other failure nothing was consumed.

#include <cstddef>
#include <expected>
#include <span>

#include "protocol/query.h"

namespace kord::protocol {

enum class ParseFailure {
  Incomplete,   // the buffer ends before the packet does
  BadFraming,   // a byte that must be '*' or LF is something else (also: nesting too deep)
  EmptyPacket,  // the header announced 0 elements
  BadNumber,    // a count, length or integer is not all digits or overflows 64 bits
  UnknownType,  // an element symbol other than + : & _, or a flat-array item not starting with +
};

struct Parsed {
  Query query;
  std::size_t consumed;  // bytes from the buffer start through the packet's last byte
};

// Arrays nested deeper than this are refused as BadFraming: no client sends nested arrays, and
// the bound keeps parsing and destruction from exhausting the stack.
inline constexpr std::size_t MAX_NESTING = 64;

std::expected<Parsed, ParseFailure> parse(std::span<const char> buffer);

}  // namespace kord::protocol
