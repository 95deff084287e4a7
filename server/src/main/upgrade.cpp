/*
 * Passes the format and PID_FILE to compat::upgrade and returns its status unchanged.
 */
#include "main/upgrade.h"

#include "compat/upgrade.h"
#include "main/pid_file.h"

namespace kord::main {

int run_upgrade_request(const std::string& format) { return compat::upgrade(format, PID_FILE); }

}  // namespace kord::main
