#pragma once
// The `switchover` subcommand's entry: asks a group's primary to hand its role to a named
// replica (cluster/switchover_command.h), then the process exits with the status returned.

#include "config/config.h"

namespace kord::main {

// 0 once the target is the primary ("<target> is the primary of group <g> in term <n>" on
// standard output); 1 on any failure, with its reason on standard error.
int run_switchover_request(const config::SwitchoverRequest& request);

}  // namespace kord::main
