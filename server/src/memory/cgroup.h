#pragma once
// The memory limit of the control group the process runs in.
//
// The group is named by /proc/self/cgroup: "0::/path" for the unified hierarchy (its limit in
// memory.max, "max" for none) or "N:memory:/path" (with other controllers possibly listed
// beside "memory") for the older one (its limit in memory.limit_in_bytes, where a value near
// 2^63 means none). A group's limit also binds every group below it, so the smallest limit
// from the group up to the hierarchy's root is the one that holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kord::memory {

// The limit for the groups named in `proc_self_cgroup` (that file's text), read below `root`
// (where the cgroup file systems are mounted: a unified one at root, an older memory one at
// root/memory). Empty when no group on the way has a limit or nothing can be read.
std::optional<std::uint64_t> cgroup_limit(std::string_view proc_self_cgroup,
                                          const std::string& root);

// The same for this process, from /proc/self/cgroup and /sys/fs/cgroup.
std::optional<std::uint64_t> own_cgroup_limit();

}  // namespace kord::memory
