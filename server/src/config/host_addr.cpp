#include "config/host_addr.h"

#include <arpa/inet.h>

#include "libkor/decimal.h"

namespace kord::config {

std::optional<HostAddr> HostAddr::parse(std::string_view text) {
  // inet_pton wants a NUL-terminated string; an embedded NUL would silently cut the text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string owned(text);
  HostAddr addr;
  if (inet_pton(AF_INET, owned.c_str(), addr.bytes_.data()) == 1) {
    addr.family_ = Family::V4;
    return addr;
  }
  if (inet_pton(AF_INET6, owned.c_str(), addr.bytes_.data()) == 1) {
    addr.family_ = Family::V6;
    return addr;
  }
  return std::nullopt;
}

HostAddr HostAddr::loopback_v4() {
  HostAddr addr;
  addr.bytes_[0] = 127;
  addr.bytes_[3] = 1;
  return addr;
}

std::string HostAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  int af = family_ == Family::V4 ? AF_INET : AF_INET6;
  if (inet_ntop(af, bytes_.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::optional<HostPort> HostPort::parse(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host_text = text.substr(0, colon);
  const bool bracketed = host_text.starts_with('[') && host_text.ends_with(']');
  if (bracketed) host_text = host_text.substr(1, host_text.size() - 2);
  auto host = HostAddr::parse(host_text);
  // A bare IPv6 host would make the port ambiguous ("::1:9100"); brackets around IPv4 are odd
  // but harmless to refuse as well.
  if (!host || bracketed != (host->family() == HostAddr::Family::V6)) return std::nullopt;
  auto port = libkor::parse_digits<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{*host, *port};
}

}  // namespace kord::config
