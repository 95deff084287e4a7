#include "diskstore/snapshot_file.h"

#include <unistd.h>

#include "diskstore/flush.h"

namespace kord::diskstore {

std::string parent_dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::expected<void, DiskError> write_snapshot_file(const std::string& path, const std::string& temp,
                                                   const coredb::Coremap& table, FileSystem& fs) {
  if (auto written = write_to_disk(temp, table, fs); !written) {
    // Temporary names are the caller's own, so a leftover is never someone else's file.
    ::unlink(temp.c_str());
    return written;
  }
  if (int err = fs.rename(temp, path)) {
    ::unlink(temp.c_str());
    return std::unexpected(os_failure("rename", temp + "' to '" + path, err));
  }
  // Without this a power cut may undo the rename and leave no snapshot at all.
  std::string dir = parent_dir(path);
  if (int err = fs.fsync_dir(dir)) {
    return std::unexpected(os_failure("fsync directory", dir, err));
  }
  return {};
}

}  // namespace kord::diskstore
