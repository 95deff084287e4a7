#include "main/upgrade.h"

#include "logging/log.h"

namespace kord::main {

// The one call site of the data upgrade. Until the upgrade module (compat) is part of the
// build, no old format is known, which is the answer for every format it would refuse too.
int run_upgrade_request(const std::string& format) {
  (void)format;
  logging::get("kord::compat").error("Dataset upgrade failed with error: Unknown format");
  return 1;
}

}  // namespace kord::main
