/*
 * Computes the limit on unique requests and words the refusal that quotes it.
 */
#include "workpool/utils.h"

#include <limits>

namespace workpool {

std::uint64_t distinct_strings(std::size_t size) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 1;
  for (std::size_t i = 0; i < size; ++i) {
    // Dividing first avoids overflow: 62^10 fits but exceeds MAX / 62, so size 11 returns MAX.
    if (total > MAX / ALPHABET.size()) return MAX;
    total *= ALPHABET.size();
  }
  return total;
}

std::string too_many_unique_message(std::size_t count, std::size_t size) {
  return "Cannot make " + std::to_string(count) + " unique strings of " + std::to_string(size) +
         " characters: only " + std::to_string(distinct_strings(size)) + " exist";
}

}  // namespace workpool
