/*
 * Turns the partial writes a file system may make into one call that writes the whole span or
 * reports why it stopped.
 */
#include "diskstore/file_io.h"

namespace kord::diskstore {

std::expected<void, DiskError> write_all(FileSystem& fs, int fd, std::span<const char> bytes,
                                         const std::string& path) {
  while (!bytes.empty()) {
    auto n = fs.write(fd, bytes.data(), bytes.size());
    if (!n) {
      if (n.error() == EINTR) continue;
      return std::unexpected(os_failure("write", path, n.error()));
    }
    // Zero bytes is no progress, so retrying could loop forever.
    if (*n == 0) {
      return std::unexpected(DiskError{0, "Failed to write '" + path + "': wrote zero bytes"});
    }
    // After 4 of 10 bytes, the last 6 remain.
    bytes = bytes.subspan(*n);
  }
  return {};
}

}  // namespace kord::diskstore
