#pragma once
// What a group keeps in etcd, under "/kord/<group>/", and the JSON text of each value:
//   leader            {"advertise":"H:P","replication":"H:P","term":N}, bound to the primary's
//                     lease: it exists exactly while a primary holds the group.
//   term              decimal text of the last term begun; only grows, bumped by the same
//                     transaction that creates the leader key.
//   confirmed         {"term":N,"position":P}: the last position the primary saw confirmed by
//                     its sync replicas (so possibly acknowledged to a client). Bound to no
//                     lease, so it outlives the primary: a candidate must hold P to campaign.
//   nodes/<advertise> {"advertise":"H:P","replication":"H:P","applied":N}, bound to that
//                     node's lease: where each live member stands, to rank the candidates.
// Decoding is strict: a value that is not exactly such an object (a foreign or damaged key)
// decodes to nothing and is treated as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/host_addr.h"

namespace kord::cluster {

struct GroupKeys {
  explicit GroupKeys(std::string_view group);
  std::string leader;
  std::string term;
  std::string confirmed;
  std::string nodes;  // the prefix of the node entries
  std::string node(const config::HostPort& advertise) const;
};

struct LeaderRecord {
  config::HostPort advertise;
  config::HostPort replication;
  std::uint64_t term = 0;
  bool operator==(const LeaderRecord&) const = default;
};

struct NodeRecord {
  config::HostPort advertise;
  config::HostPort replication;
  std::uint64_t applied = 0;
  bool operator==(const NodeRecord&) const = default;
};

struct ConfirmedRecord {
  std::uint64_t term = 0;
  std::uint64_t position = 0;
  bool operator==(const ConfirmedRecord&) const = default;
};

// "H:P", with an IPv6 host in brackets, as HostPort::parse reads it.
std::string host_port_text(const config::HostPort& hp);

std::string encode(const LeaderRecord& r);
std::string encode(const NodeRecord& r);
std::string encode(const ConfirmedRecord& r);
std::optional<LeaderRecord> decode_leader(std::string_view text);
std::optional<NodeRecord> decode_node(std::string_view text);
std::optional<ConfirmedRecord> decode_confirmed(std::string_view text);
// The term counter's text; empty for anything but plain decimal digits.
std::optional<std::uint64_t> decode_term(std::string_view text);

}  // namespace kord::cluster
