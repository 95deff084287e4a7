#pragma once
// The open-file limit the connection limit needs.

#include <cstdint>

namespace kord::main {

// Descriptors kept free beside the connections: listeners, data and pid files, the runtime's
// own descriptors, log output.
inline constexpr std::uint64_t FD_RESERVE = 64;

// Raises the soft RLIMIT_NOFILE toward maxcon + FD_RESERVE (never beyond the hard limit, never
// lowering it) and says so (target kord) when that many cannot be had: accepts beyond the
// limit then fail and are retried with back-off. A warning when maxcon was asked for
// (`chosen`); the built-in default, which few hosts can meet in full, gets an info line.
void raise_open_file_limit(std::uint64_t maxcon, bool chosen);

}  // namespace kord::main
