#pragma once
// The planned switch's key in etcd, "/kord/<group>/switchover", and the JSON text of its value:
//   {"to":"H:P","stage":S,"timeout_ms":T,"term":N,"position":P,"reason":"..."}
// The command (`kord switchover`) creates it at stage "asked", bound to a lease of its own so
// that a command that dies leaves nothing behind; each side then moves it on with a
// compare-and-swap on its mod_revision:
//   asked   the command names the target (`to`) and how long the whole switch may take;
//   fenced  the primary closed writes in term `term` after record `position`;
//   ready   the target holds every record up to `position` (its applied position);
//   done    the primary handed the leader key to the target in term `term` (same txn);
//   taken   the target is the primary in term `term`;
//   failed  the switch did not happen; `reason` says why, for the command to print.
// Decoding is strict: anything but such an object (or an unknown stage) decodes to nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/host_addr.h"

namespace kord::cluster {

std::string switchover_key(std::string_view group);

struct SwitchoverRecord {
  enum class Stage { Asked, Fenced, Ready, Done, Taken, Failed };
  config::HostPort to{config::HostAddr::loopback_v4(), 0};
  Stage stage = Stage::Asked;
  std::uint64_t timeout_ms = 0;
  std::uint64_t term = 0;
  std::uint64_t position = 0;
  std::string reason;
  bool operator==(const SwitchoverRecord&) const = default;
};

std::string encode(const SwitchoverRecord& r);
std::optional<SwitchoverRecord> decode_switchover(std::string_view text);

}  // namespace kord::cluster
