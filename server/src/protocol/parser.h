#pragma once
// The server's query parser: a pure function from buffered bytes to one parsed packet.
//
// `parse` never touches the network and keeps no state between calls. It allocates only the
// decoded texts and lists; every reservation made from an announced count is bounded by what
// the remaining bytes of the buffer could hold, so a huge count cannot exhaust memory.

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
