#pragma once
// What the operator is told at start-up about a plain replication link that other hosts can
// reach: a primary's listener serves the whole table to whoever connects, and a replica's link
// carries it unencrypted from a primary it does not check. Loopback and TLS links need no word.
// The warnings never stop start-up. Pure functions; safe from any thread.

#include <optional>
#include <string>

#include "config/host_addr.h"

namespace kord::replication {

// For the listener bound at `bound` (the port it got).
std::optional<std::string> plain_listener_warning(const config::HostPort& bound, bool tls);
// For a replica's link to the primary at `primary`.
std::optional<std::string> plain_link_warning(const config::HostPort& primary, bool tls);

}  // namespace kord::replication
