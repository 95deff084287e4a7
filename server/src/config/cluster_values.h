#pragma once
// The checks of the cluster settings that the command line and the file share: an etcd
// endpoint's URL, a group name, the lease time and the replication address a member publishes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config_error.h"
#include "config/host_addr.h"

namespace kord::config {

// "http://HOST:PORT" with an IPv4 address or an IPv6 address in brackets, a port from 1 to
// 65535 and nothing after it but an optional "/". Empty for anything else: other schemes (the
// server speaks plain HTTP to etcd), host names (never resolved), paths, user parts.
std::optional<HostPort> parse_etcd_url(std::string_view text);

// The value of `--cluster`: one or more such URLs separated by commas; the server's settings and
// `kord switchover` read it alike.
std::expected<std::vector<HostPort>, ConfigError> etcd_endpoints_of(std::string_view list);

// A group name is part of every key the group keeps in etcd ("/kord/<group>/..."): 1 to
// MAX_GROUP_NAME bytes of ASCII letters, digits, '-', '_' and '.', so no name can reach into
// another group's keys with a '/'.
inline constexpr std::size_t MAX_GROUP_NAME = 64;
bool valid_group_name(std::string_view name);

// The lease time in seconds. Below 2 the renewals (every third of it) and the safety margin
// before stepping down leave no room for one slow round trip; etcd itself refuses shorter
// leases. Above an hour a dead primary would keep its group without one for too long.
inline constexpr std::uint64_t DEFAULT_CLUSTER_TTL = 5;
inline constexpr std::uint64_t MIN_CLUSTER_TTL = 2;
inline constexpr std::uint64_t MAX_CLUSTER_TTL = 3600;

// 0.0.0.0 or ::: an address to listen on everywhere, never one to connect to.
bool is_wildcard(const HostAddr& addr);

// The replication address a member publishes for the others to connect to: `given` when set
// (the caller has refused a wildcard one), else the listen address when it is concrete, else the
// advertised client host with the listen port (a member reached at one address for clients is
// as a rule reachable there for replication too). Empty when that host is a wildcard as well:
// the member must be told its address.
std::optional<HostPort> published_replication(const std::optional<HostPort>& given,
                                              const HostPort& listen, const HostPort& advertise);

}  // namespace kord::config
