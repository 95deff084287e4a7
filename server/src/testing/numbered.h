#pragma once
// Test helper: distinct keys and values by number. Header-only, with no dependencies.

#include <string>
#include <string_view>

namespace kord::testing {

// "prefix" followed by the decimal number; built by appending (g++ 12 misreports the
// const char* + std::string form under -O3 -Werror=restrict).
inline std::string numbered(std::string_view prefix, long n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

}  // namespace kord::testing
