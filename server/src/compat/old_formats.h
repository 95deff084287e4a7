#pragma once
// Decoders of the data-file layouts of older releases. All integers are unsigned 64-bit
// little-endian.
//
//   elstore  N, then N entries of (key length, key, value length, value); keys and values must
//            be UTF-8. Byte for byte the current layout restricted to text.
//   neocopy  K, K keys (length, bytes; UTF-8), then V, V values (length, bytes; raw). Key i
//            belongs to value i for i below min(K, V); the rest are dropped, but must still be
//            whole.
//
// In both, a later duplicate key replaces an earlier one and bytes after the last item are
// ignored. Counts are never trusted for allocation: the table grows with the entries actually
// read, so a count far beyond what the file holds allocates nothing and ends in an
// end-of-file error. Pure functions; safe on any thread.

#include <expected>
#include <span>
#include <string>

#include "coredb/htable.h"

namespace kord::compat {

inline constexpr const char* END_OF_FILE = "unexpected end of file";
inline constexpr const char* KEY_NOT_UTF8 = "a key is not valid UTF-8";
inline constexpr const char* VALUE_NOT_UTF8 = "a value is not valid UTF-8";

std::expected<coredb::HTable, std::string> decode_elstore(std::span<const char> bytes);
std::expected<coredb::HTable, std::string> decode_neocopy(std::span<const char> bytes);

}  // namespace kord::compat
