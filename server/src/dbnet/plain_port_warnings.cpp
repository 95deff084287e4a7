/*
 * Picks the start-up warnings for a plain listener from its bind address and the TLS client check.
 * The two conditions are tested independently, so a call gives none, one or both texts.
 */
#include "dbnet/plain_port_warnings.h"

#include <fmt/format.h>

namespace kord::dbnet {

bool is_loopback(const boost::asio::ip::address& host) {
  if (host.is_v4()) return host.to_v4().is_loopback();
  const auto v6 = host.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  return v6.is_loopback();
}

std::vector<std::string> plain_port_warnings(const boost::asio::ip::address& host,
                                             std::string_view plain_address,
                                             bool tls_checks_clients) {
  std::vector<std::string> warnings;
  if (tls_checks_clients) {
    warnings.push_back(fmt::format(
        "Client certificates are checked on the TLS port only: clients of the plain port "
        "tarvex://{} are not checked. Use --sslonly (only = true in the [ssl] table) to turn "
        "the plain port off",
        plain_address));
  }
  if (!is_loopback(host)) {
    warnings.push_back(fmt::format(
        "The plain port tarvex://{} is open to other hosts and checks no client: anyone who "
        "can reach it can read and change every key. Bind it to a loopback address, or serve "
        "only TLS with client certificates (--sslclientca with --sslonly)",
        plain_address));
  }
  return warnings;
}

}  // namespace kord::dbnet
