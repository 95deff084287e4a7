/*
 * Checks cluster settings and derives addresses from them without any network access:
 * etcd_endpoints_of cuts a list into pieces for parse_etcd_url, while published_replication uses
 * is_wildcard to choose among the candidate addresses.
 */
#include "config/cluster_values.h"

namespace kord::config {

std::optional<HostPort> parse_etcd_url(std::string_view text) {
  constexpr std::string_view SCHEME = "http://";
  if (!text.starts_with(SCHEME)) return std::nullopt;
  text.remove_prefix(SCHEME.size());
  // Removes one slash only; anything more stays in the text for HostPort::parse to judge.
  if (text.ends_with('/')) text.remove_suffix(1);
  auto parsed = HostPort::parse(text);
  if (!parsed || parsed->port == 0) return std::nullopt;
  return parsed;
}

bool is_wildcard(const HostAddr& addr) {
  for (const unsigned char b : addr.bytes()) {
    if (b != 0) return false;
  }
  return true;
}

std::optional<HostPort> published_replication(const std::optional<HostPort>& given,
                                              const HostPort& listen, const HostPort& advertise) {
  if (given) return given;
  if (!is_wildcard(listen.host)) return listen;
  if (is_wildcard(advertise.host)) return std::nullopt;
  return HostPort{advertise.host, listen.port};
}

bool valid_group_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_GROUP_NAME) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::vector<HostPort>, ConfigError> etcd_endpoints_of(std::string_view list) {
  std::vector<HostPort> endpoints;
  for (;;) {
    const auto comma = list.find(',');
    // Without a comma the piece is the whole rest. An empty piece, from an empty list or a
    // trailing comma, fails here, so a returned list has at least one endpoint.
    auto url = parse_etcd_url(list.substr(0, comma));
    if (!url) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--cluster`. Expected a comma-separated list of etcd endpoints "
          "http://HOST:PORT with an IPv4 address or an IPv6 address in brackets"));
    }
    endpoints.push_back(*url);
    if (comma == std::string_view::npos) return endpoints;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace kord::config
