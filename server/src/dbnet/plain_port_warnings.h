#pragma once
// What the operator is told at start-up about the plain listener, which checks no client: it
// is open to other hosts, or it runs beside a TLS listener that checks client certificates.
// The warnings never stop start-up. Pure functions; safe from any thread.

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kord::dbnet {

// True for 127.0.0.0/8, ::1 and the IPv4-mapped form of a 127.0.0.0/8 address.
bool is_loopback(const boost::asio::ip::address& host);

// The warning texts, in the order they are to be logged, for a plain listener bound to
// `host` and shown as `plain_address` ("127.0.0.1:2003"); `tls_checks_clients` tells that
// the TLS listener beside it requires client certificates. Empty when nothing needs saying.
std::vector<std::string> plain_port_warnings(const boost::asio::ip::address& host,
                                             std::string_view plain_address,
                                             bool tls_checks_clients);

}  // namespace kord::dbnet
