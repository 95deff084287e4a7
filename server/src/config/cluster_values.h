#pragma once
// The checks of the cluster settings that the command line and the file share: an etcd
// endpoint's URL, a group name and the lease time.

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/host_addr.h"

namespace kord::config {

// "http://HOST:PORT" with an IPv4 address or an IPv6 address in brackets, a port from 1 to
// 65535 and nothing after it but an optional "/". Empty for anything else: other schemes (the
// server speaks plain HTTP to etcd), host names (never resolved), paths, user parts.
std::optional<HostPort> parse_etcd_url(std::string_view text);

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

// A member whose write log answers only after each sync hands its synced records to the stream
// only as a plain primary does; a member whose role changes does not yet, and a write taken back
// after a failed sync could then reach its replicas. Until it does, cluster mode refuses it.
inline constexpr const char* CLUSTER_WITH_ALWAYS =
    "Cluster mode does not yet take `--writelog always` (writelog.mode = \"always\"): use "
    "`everysec` or `off`";

}  // namespace kord::config
