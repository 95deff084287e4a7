#pragma once
// The testkey subcommand: after the sanity test, `count` random keys with random values are
// stored through one pool of `connections` workers and left on the server. Keys are drawn
// without removing repeats, so a repeated key is stored once (its later SET is refused by the
// server, which the workers do not look at).

#include <cstddef>

#include "settings.h"

namespace korbench {

// Returns the process exit status (1 after a failed sanity test). A failed worker ends
// the program.
int run_testkey(const Settings& settings, std::size_t count);

}  // namespace korbench
