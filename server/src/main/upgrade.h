#pragma once
// The `upgrade` subcommand's entry: converts data files of older releases, then the process
// exits with the status returned.

#include <string>

namespace kord::main {

// 0 when the upgrade succeeded, 1 when it failed (the reason is logged).
int run_upgrade_request(const std::string& format);

}  // namespace kord::main
