/*
 * Decides from an address and the TLS flag whether a replication link deserves a warning, and
 * words it. Both functions make the same test and differ in their text; an empty result means
 * there is nothing to tell the operator.
 */
#include "replication/plain_link_warnings.h"

#include <fmt/format.h>

#include "replication/link.h"

namespace kord::replication {

std::optional<std::string> plain_listener_warning(const config::HostPort& bound, bool tls) {
  if (tls || link::is_loopback(bound.host)) return std::nullopt;
  return fmt::format(
      "The replication listener on {} is plain TCP on an address other hosts can reach: anyone "
      "who connects to it can read the whole table. Bind it to a loopback address, or run the "
      "link over TLS with client certificates (--replicatls, tls = true in [replication])",
      link::address_text(bound));
}

std::optional<std::string> plain_link_warning(const config::HostPort& primary, bool tls) {
  if (tls || link::is_loopback(primary.host)) return std::nullopt;
  return fmt::format(
      "The link to the primary at {} is plain TCP on an address other hosts can reach: the table "
      "crosses the network unencrypted, from a primary that is not checked. Run the link over "
      "TLS with client certificates (--replicatls, tls = true in [replication])",
      link::address_text(primary));
}

}  // namespace kord::replication
