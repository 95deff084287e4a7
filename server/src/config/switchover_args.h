#pragma once
// The `switchover` subcommand's options, checked: the etcd endpoints and group name as the
// server's own cluster settings spell them, the target's client address and the timeout.

#include <expected>

#include "config/cli_args.h"
#include "config/config.h"

namespace kord::config {

// Longest timeout the subcommand takes: writes paused longer than this are an outage.
inline constexpr std::uint64_t MAX_SWITCHOVER_TIMEOUT_MS = 60'000;
inline constexpr std::uint64_t DEFAULT_SWITCHOVER_TIMEOUT_MS = 5'000;

std::expected<SwitchoverRequest, ConfigError> switchover_from(const CliArgs::Switchover& args);

}  // namespace kord::config
