#pragma once
// Small steps of writing a file through the file-system seam, shared by the data file's flush
// and the write log.

#include <cerrno>
#include <expected>
#include <span>
#include <string>

#include "diskstore/disk_error.h"
#include "diskstore/fs.h"

namespace kord::diskstore {

// Calls `call` (which returns 0 or an errno value) again while it is interrupted by a signal.
template <typename Call>
int retry_on_eintr(Call&& call) {
  int err;
  do {
    err = call();
  } while (err == EINTR);
  return err;
}

// Writes every byte of `bytes` to `fd`, resuming after short and interrupted writes. The error
// names `path`: "Failed to write '<path>': <os text>", or "...: wrote zero bytes".
std::expected<void, DiskError> write_all(FileSystem& fs, int fd, std::span<const char> bytes,
                                         const std::string& path);

}  // namespace kord::diskstore
