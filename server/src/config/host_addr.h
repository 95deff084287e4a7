#pragma once
// HostAddr: an IPv4 or IPv6 address parsed from its usual text form. Never resolved: a host
// name is not an address. A plain value type, safe to copy between threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kord::config {

class HostAddr {
 public:
  enum class Family { V4, V6 };

  // Dotted-quad IPv4 ("127.0.0.1") or IPv6 ("::1", "fe80::1", "::ffff:1.2.3.4"); empty when
  // the text is anything else (names, ports, scope ids, brackets, stray spaces, NUL bytes).
  static std::optional<HostAddr> parse(std::string_view text);
  static HostAddr loopback_v4();

  Family family() const { return family_; }
  // Network byte order; an IPv4 address uses the first four bytes, the rest are zero.
  const std::array<unsigned char, 16>& bytes() const { return bytes_; }
  // The canonical text form, suitable for parsing again (IPv6 compressed, lower case).
  std::string to_string() const;

  bool operator==(const HostAddr&) const = default;

 private:
  HostAddr() = default;
  Family family_ = Family::V4;
  std::array<unsigned char, 16> bytes_{};
};

// An address with its port, written "HOST:PORT" ("127.0.0.1:9100", "[::1]:9100": an IPv6
// host in brackets).
struct HostPort {
  HostAddr host;
  std::uint16_t port;
  bool operator==(const HostPort&) const = default;
  // Empty for any other text: a missing, empty or out-of-range port, a name, a bare IPv6 host.
  static std::optional<HostPort> parse(std::string_view text);
};

}  // namespace kord::config
