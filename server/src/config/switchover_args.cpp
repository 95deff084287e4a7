/*
 * Turns raw option strings into one request, checking endpoints, group, target and timeout in that
 * order. The first failure returns its error at once, so a caller gets either a complete request
 * or a single complaint.
 */
#include "config/switchover_args.h"

#include "config/cluster_values.h"
#include "libkor/decimal.h"

namespace kord::config {

std::expected<SwitchoverRequest, ConfigError> switchover_from(const CliArgs::Switchover& args) {
  // The parser makes --cluster and --to required; an empty value is still refused below.
  auto endpoints = etcd_endpoints_of(args.cluster.value_or(""));
  if (!endpoints) return std::unexpected(endpoints.error());
  // HostAddr's default constructor is private, so `to` needs some address here; loopback with port
  // 0 is a placeholder that is overwritten before the request is returned.
  SwitchoverRequest req{std::move(*endpoints),
                        "kord",
                        {HostAddr::loopback_v4(), 0},
                        std::chrono::milliseconds(DEFAULT_SWITCHOVER_TIMEOUT_MS)};
  if (args.group) {
    if (!valid_group_name(*args.group)) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--group`. Expected 1 to 64 letters, digits, '-', '_' or '.'"));
    }
    req.group = *args.group;
  }
  auto to = HostPort::parse(args.to.value_or(""));
  // Port 0 fits the 16-bit field that HostPort::parse fills, but no client can connect to it,
  // hence the separate test.
  if (!to || to->port == 0) {
    return std::unexpected(ConfigError::argument(
        "Invalid value for `--to`. Expected HOST:PORT (the target's advertised address) with an "
        "IPv4 address or an IPv6 address in brackets"));
  }
  req.to = *to;
  // Without the option, the 5000 ms set above stays.
  if (args.timeout) {
    auto ms = libkor::parse_decimal<std::uint64_t>(*args.timeout, MAX_SWITCHOVER_TIMEOUT_MS);
    if (!ms || *ms == 0) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--timeout`. Expected a number of milliseconds from 1 to 60000"));
    }
    req.timeout = std::chrono::milliseconds(*ms);
  }
  return req;
}

}  // namespace kord::config
