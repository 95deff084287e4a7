#pragma once
// Reading a command-line or protocol number: an optional leading '+', then one or more ASCII
// digits and nothing else, with a value that fits in T. Shared by the clients' argument checks.

#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace korclient {

template <class T>
  requires std::is_unsigned_v<T>
std::optional<T> parse_decimal(std::string_view text, T max = std::numeric_limits<T>::max()) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace korclient
