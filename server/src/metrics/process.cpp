#include "metrics/process.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kord::metrics {

std::optional<std::uint64_t> resident_memory_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<double> start_time_seconds() {
  // Field 22 of /proc/self/stat is the start in clock ticks after boot; the command name (field
  // 2) is in parentheses and may hold spaces, so fields are counted after its closing one.
  std::ifstream stat_file("/proc/self/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 3; i < 22; ++i) fields >> field;
  std::uint64_t ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;

  std::ifstream system_stat("/proc/stat");
  std::string key;
  std::uint64_t boot = 0;
  while (system_stat >> key) {
    if (key == "btime") {
      if (!(system_stat >> boot)) return std::nullopt;
      return static_cast<double>(boot) +
             static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::getline(system_stat, line);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> open_fds() {
  std::error_code ec;
  std::uint64_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  if (ec) return std::nullopt;
  // The directory's own descriptor, open while it is listed, is not one of the server's.
  return count > 0 ? count - 1 : 0;
}

}  // namespace kord::metrics
