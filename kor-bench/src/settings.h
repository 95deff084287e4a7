#pragma once
// The validated settings of one kor-bench run, made from the option texts of the command line.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korbench {

inline constexpr std::string_view INVALID_PORT = "Invalid Port";
inline constexpr std::string_view BAD_CONNECTIONS = "Bad value for maximum connections";
inline constexpr std::string_view BAD_QUERIES = "Bad value for max queries";
inline constexpr std::string_view BAD_SIZE = "Bad value for key/value size";
inline constexpr std::string_view ZERO_INPUT = "All inputs must be non-zero values";
inline constexpr std::string_view BAD_TESTKEY_COUNT = "Bad value for testkey count";

// The option values as typed (or their defaults).
struct RawArgs {
  std::string host = "127.0.0.1";
  std::string port = "2003";
  std::string connections = "10";
  std::string queries = "100000";
  std::string size = "8";
  bool json = false;
  bool latency = false;
  std::optional<std::string> testkey_count;  // present when the testkey subcommand was given
};

struct Settings {
  std::string host;
  std::uint16_t port = 0;
  std::size_t connections = 0;  // all three non-zero
  std::size_t queries = 0;
  std::size_t size = 0;  // characters of every key and of every value
  bool json = false;
  bool latency = false;  // measure every query's time and report the phases' percentiles
  std::optional<std::size_t> testkey_count;  // present for the testkey subcommand; may be 0
};

// Checks in this order: port, connections, queries, size, that none of the three is 0 (for the
// testkey subcommand too), then the testkey count. The error is the first failing check's
// message, without the "ERROR: " prefix.
std::expected<Settings, std::string_view> validate(const RawArgs& raw);

}  // namespace korbench
