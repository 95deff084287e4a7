#include "main/upgrade.h"

#include "compat/upgrade.h"

namespace kord::main {

int run_upgrade_request(const std::string& format) { return compat::upgrade(format); }

}  // namespace kord::main
