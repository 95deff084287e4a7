#pragma once
// The etcd side of `kord switchover`: asks the group's primary to hand its role to a named
// member and waits for the outcome (the stages are in switchover_record.h, the members' part in
// handoff.h).
//
// Before it asks, it checks what it can see in etcd itself: the group has a primary, the target
// is not that primary, and the target is a live member (it has a node entry). The request is
// bound to a lease of the command's own, revoked when the command returns, so that a command
// that is killed leaves no request behind once that lease runs out (the timeout + 5 s), and the
// primary, finding the request gone, reopens its writes. Only one request per group stands at
// a time.
//
// The result is the new term, or the text to print: every failure names its cause (etcd
// unreachable, no primary, unknown target, target already primary, target not ready or not
// caught up in time, a request already under way, the timeout).
//
// Threads: one call at a time per process; it blocks the calling thread for at most about the
// timeout plus a few seconds.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "config/host_addr.h"

namespace kord::cluster {

struct SwitchoverSettings {
  std::vector<config::HostPort> etcd;
  std::string group;
  config::HostPort to;
  std::chrono::milliseconds timeout{5000};
};

// The term in which `to` is the primary, once it is.
std::expected<std::uint64_t, std::string> run_switchover(const SwitchoverSettings& settings);

}  // namespace kord::cluster
