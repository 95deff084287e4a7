#pragma once
// Test helper: the bytes of common requests and answers, for tests that talk to a connection
// handler over a socket. Header-only, with no dependencies.

#include <string>
#include <string_view>

namespace kord::testing {

// Builds text piece by piece (g++ 12 misreports chains of string operator+ under -O3).
template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// One string element: "+" length LF bytes LF.
inline std::string item(std::string_view bytes) {
  return cat("+", std::to_string(bytes.size()), "\n", bytes, "\n");
}
inline std::string set_packet(std::string_view key, std::string_view value) {
  return cat("*1\n_3\n", item("SET"), item(key), item(value));
}
inline std::string get_packet(std::string_view key) {
  return cat("*1\n_2\n", item("GET"), item(key));
}
inline std::string value_answer(std::string_view value) { return cat("*1\n", item(value)); }

inline constexpr std::string_view OKAY = "*1\n!1\n0\n";

}  // namespace kord::testing
