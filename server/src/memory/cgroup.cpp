/*
 * Finds the memory limit that binds a process from the text of its cgroup file. cgroup_limit()
 * splits each line into id, controllers and path, and hands the path to smallest_up(), which walks
 * from that group to the mount and keeps the least limit that limit_in() can read. A file that is
 * absent or unreadable counts as no limit, so the walk simply goes on.
 */
#include "memory/cgroup.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "libkor/decimal.h"

namespace kord::memory {
namespace {

// Older kernels report "no limit" as the largest page-aligned count; anything this large is
// no limit that a machine could reach.
constexpr std::uint64_t NO_LIMIT_FROM = std::uint64_t{1} << 60;

std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::uint64_t> limit_in(const std::string& file) {
  const auto text = read_first_line(file);
  if (!text || *text == "max") return std::nullopt;
  const auto value = libkor::parse_digits<std::uint64_t>(*text);
  // Text that is not a number is treated like "max".
  if (!value || *value >= NO_LIMIT_FROM) return std::nullopt;
  return *value;
}

// The smallest limit of `group` and its parents up to `mount`.
std::optional<std::uint64_t> smallest_up(const std::string& mount, std::string group,
                                         const char* file) {
  std::optional<std::uint64_t> smallest;
  // For "/a/b" the directories read are mount/a/b, mount/a and mount, in that order.
  for (;;) {
    while (group.size() > 1 && group.back() == '/') group.pop_back();
    // The root group is the mount itself; appending "/" would only double the slash.
    const std::string dir = group == "/" ? mount : mount + group;
    if (auto limit = limit_in(dir + "/" + file)) {
      smallest = smallest ? std::min(*smallest, *limit) : *limit;
    }
    if (group.empty() || group == "/") break;
    const auto cut = group.rfind('/');
    // A cut at 0 means the parent is the root: "/a" becomes "/", where substr(0, 0) would give an
    // empty name.
    group = cut == 0 || cut == std::string::npos ? "/" : group.substr(0, cut);
  }
  return smallest;
}

// Compares whole names between commas, so "memoryx" does not match while "blkio,memory" does on
// its second round.
bool lists_memory(std::string_view controllers) {
  while (!controllers.empty()) {
    const auto comma = controllers.find(',');
    if (controllers.substr(0, comma) == "memory") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> cgroup_limit(std::string_view proc_self_cgroup,
                                          const std::string& root) {
  std::istringstream lines{std::string(proc_self_cgroup)};
  std::string line;
  std::optional<std::uint64_t> unified;
  std::optional<std::uint64_t> older;
  while (std::getline(lines, line)) {
    // id:controllers:path; the path itself may hold ':'.
    const auto first = line.find(':');
    if (first == std::string::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    // The unified line has id 0 and an empty controller list; both are required.
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      unified = smallest_up(root, path, "memory.max");
    } else if (lists_memory(controllers)) {
      older = smallest_up(root + "/memory", path, "memory.limit_in_bytes");
    }
  }
  // On a machine with both hierarchies each limit applies, so the smaller one holds.
  if (unified && older) return std::min(*unified, *older);
  return unified ? unified : older;
}

std::optional<std::uint64_t> own_cgroup_limit() {
  std::ifstream in("/proc/self/cgroup");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return cgroup_limit(text.str(), "/sys/fs/cgroup");
}

}  // namespace kord::memory
