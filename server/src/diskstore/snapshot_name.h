#pragma once
// Names of local snapshot files: "%Y%m%d-%H%M%S.snapshot" in UTC, and the pattern a file in
// the local snapshot directory must match to be taken for one.
//
// Thread-safe: the pattern is compiled once, on first use, and shared read-only.

#include <ctime>
#include <string>
#include <string_view>

namespace kord::diskstore {

// The pattern of local snapshot names. Its dot before "snapshot" is unescaped on purpose, so
// any one character is accepted there.
inline constexpr const char* SNAP_MATCH =
    R"(^\d{4}(0[1-9]|1[012])(0[1-9]|[12][0-9]|3[01])(-)(?:(?:([01]?\d|2[0-3]))?([0-5]?\d))?([0-5]?\d)(.snapshot)$)";

// Whether `name` (a bare file name) matches SNAP_MATCH. `$` means the very end of the name (a
// trailing line feed does not match), `\d` only ASCII digits; bytes that are not UTF-8 never
// match.
bool matches_snap_pattern(std::string_view name);

// The local snapshot name for the UTC time `when`, e.g. "20240501-120000.snapshot".
std::string snapshot_name_at(std::time_t when);

}  // namespace kord::diskstore
