#pragma once
// Random alphanumeric strings for benchmark keys and values.
//
// Every character is drawn uniformly from the 62 of `ALPHABET`: a 32-bit draw whose top six
// bits read 62 or 63 (a draw of at least 0xF8000000) is thrown away, otherwise its top six bits
// pick the character. Any generator with `std::uint32_t next_u32()` works; pass the calling
// thread's own (`thread_rng()`), never one shared between threads.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace workpool {

inline constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

template <class G>
concept RandomSource = requires(G& g) {
  { g.next_u32() } -> std::same_as<std::uint32_t>;
};

// Makes `out` a text of exactly `len` characters from ALPHABET, reusing its storage.
template <RandomSource G>
void ran_string_into(std::string& out, std::size_t len, G& rng) {
  out.clear();
  out.reserve(len);
  while (out.size() < len) {
    std::uint32_t r = rng.next_u32();
    if (r >= 0xF8000000u) continue;
    out.push_back(ALPHABET[r >> 26]);
  }
}

// A text of exactly `len` characters from ALPHABET.
template <RandomSource G>
std::string ran_string(std::size_t len, G& rng) {
  std::string out;
  ran_string_into(out, len, rng);
  return out;
}

// How many distinct texts of `size` characters exist (62 to the power size), saturated at the
// largest 64-bit value.
std::uint64_t distinct_strings(std::size_t size);

// The refusal of a unique request that cannot be met.
std::string too_many_unique_message(std::size_t count, std::size_t size);

// `count` texts of `size` characters. With `unique` no text occurs twice and the order is the
// hash set's, unrelated to the order of generation; without it the texts are in generation order
// and may repeat. A unique request for more texts than exist is refused with an error text
// instead of searching forever.
template <RandomSource G>
std::expected<std::vector<std::string>, std::string> generate_random_string_vector(
    std::size_t count, std::size_t size, G& rng, bool unique) {
  std::vector<std::string> out;
  if (!unique) {
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(ran_string(size, rng));
    return out;
  }
  if (count > distinct_strings(size)) {
    return std::unexpected(too_many_unique_message(count, size));
  }
  std::unordered_set<std::string> seen;
  seen.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string s = ran_string(size, rng);
    while (seen.contains(s)) s = ran_string(size, rng);
    seen.insert(std::move(s));
  }
  out.reserve(count);
  while (!seen.empty()) out.push_back(std::move(seen.extract(seen.begin()).value()));
  return out;
}

}  // namespace workpool
