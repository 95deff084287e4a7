/*
 * Turns the records a group keeps in etcd into JSON text and back, and builds the keys they live
 * under. Each JSON decoder parses the text to an object, reads its fields through shared helpers
 * and yields a record only when all its required fields are good, so callers get a whole record or
 * nothing. Addresses go through one text form, used in values and node keys alike.
 */
#include "cluster/records.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "libkor/decimal.h"

namespace kord::cluster {
namespace {

namespace json = boost::json;

// The error code overload makes malformed text an empty result instead of an exception. Valid JSON
// such as "null" or "[]" parses but is refused here, since it has no fields to look up.
std::optional<json::object> object_of(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::optional<config::HostPort> host_port_field(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return config::HostPort::parse(v->as_string());
}

// Boost.JSON parses an integer that fits as int64 and uses uint64 only above that range, so both
// kinds must be accepted: 42 takes the second branch, 18446744073709551615 the first. A negative
// number, 1.5 or "1" gives nothing.
std::optional<std::uint64_t> count_field(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

}  // namespace

GroupKeys::GroupKeys(std::string_view group)
    : leader(fmt::format("/kord/{}/leader", group)),
      term(fmt::format("/kord/{}/term", group)),
      confirmed(fmt::format("/kord/{}/confirmed", group)),
      nodes(fmt::format("/kord/{}/nodes/", group)) {}

std::string GroupKeys::node(const config::HostPort& advertise) const {
  return nodes + host_port_text(advertise);
}

// The brackets keep an IPv6 host's own colons apart from the port's: ::1 with port 2003 gives
// [::1]:2003.
std::string host_port_text(const config::HostPort& hp) {
  const auto host = hp.host.to_string();
  if (hp.host.family() == config::HostAddr::Family::V6) return fmt::format("[{}]:{}", host, hp.port);
  return fmt::format("{}:{}", host, hp.port);
}

std::string encode(const LeaderRecord& r) {
  return json::serialize(json::object{{"advertise", host_port_text(r.advertise)},
                                      {"replication", host_port_text(r.replication)},
                                      {"term", r.term}});
}

std::string encode(const NodeRecord& r) {
  return json::serialize(json::object{{"advertise", host_port_text(r.advertise)},
                                      {"replication", host_port_text(r.replication)},
                                      {"applied", r.applied}});
}

std::string encode(const ConfirmedRecord& r) {
  return json::serialize(json::object{{"term", r.term}, {"position", r.position}});
}

std::optional<LeaderRecord> decode_leader(std::string_view text) {
  auto o = object_of(text);
  if (!o) return std::nullopt;
  auto advertise = host_port_field(*o, "advertise");
  auto replication = host_port_field(*o, "replication");
  auto term = count_field(*o, "term");
  if (!advertise || !replication || !term) return std::nullopt;
  return LeaderRecord{*advertise, *replication, *term};
}

std::optional<NodeRecord> decode_node(std::string_view text) {
  auto o = object_of(text);
  if (!o) return std::nullopt;
  auto advertise = host_port_field(*o, "advertise");
  auto replication = host_port_field(*o, "replication");
  auto applied = count_field(*o, "applied");
  if (!advertise || !replication || !applied) return std::nullopt;
  return NodeRecord{*advertise, *replication, *applied};
}

std::optional<ConfirmedRecord> decode_confirmed(std::string_view text) {
  auto o = object_of(text);
  if (!o) return std::nullopt;
  auto term = count_field(*o, "term");
  auto position = count_field(*o, "position");
  if (!term || !position) return std::nullopt;
  return ConfirmedRecord{*term, *position};
}

// The counter is bare digits, not JSON, so it skips object_of.
std::optional<std::uint64_t> decode_term(std::string_view text) {
  return libkor::parse_digits<std::uint64_t>(text);
}

}  // namespace kord::cluster
