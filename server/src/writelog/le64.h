#pragma once
// Unsigned 64-bit numbers in little-endian byte order, as the write log's records and segment
// headers store them.

#include <cstdint>

namespace kord::writelog {

inline void put_u64(char* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline std::uint64_t get_u64(const char* at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return v;
}

}  // namespace kord::writelog
