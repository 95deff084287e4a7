#pragma once
// Decimal numbers in text: the one reader of them for the server and the clients.
//
// parse_digits takes one or more ASCII digits and nothing else (no sign, no spaces, no other
// digit characters), with a value that fits in `max`; parse_decimal also takes one optional
// leading '+' (numbers typed as options or as an action's argument). Empty text, any other
// byte or a value above `max` gives nothing. append_digit is the step both use, for readers
// that take a number one byte at a time. Pure functions.

#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace libkor {

// value * 10 + the digit `c`, stored in `value`; false, with `value` unchanged, for a byte that
// is no ASCII digit or a result above `max`.
template <class T>
  requires std::is_unsigned_v<T>
constexpr bool append_digit(T& value, char c, T max = std::numeric_limits<T>::max()) {
  if (c < '0' || c > '9') return false;
  const T digit = static_cast<T>(c - '0');
  if (value > (max - digit) / 10) return false;
  value = static_cast<T>(value * 10 + digit);
  return true;
}

template <class T>
  requires std::is_unsigned_v<T>
constexpr std::optional<T> parse_digits(std::string_view text,
                                        T max = std::numeric_limits<T>::max()) {
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (!append_digit(value, c, max)) return std::nullopt;
  }
  return value;
}

template <class T>
  requires std::is_unsigned_v<T>
constexpr std::optional<T> parse_decimal(std::string_view text,
                                         T max = std::numeric_limits<T>::max()) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_digits(text, max);
}

}  // namespace libkor
