#pragma once
// DiskError: a failed data-file operation. `text` names the operation, the file and the
// operating system's reason, e.g. "Failed to write '__kordata_file.bin': No space left on
// device"; it is what callers log.

#include <string>
#include <string_view>

namespace kord::diskstore {

struct DiskError {
  int os_error = 0;  // the errno value, 0 when the failure did not come from the OS
  std::string text;
  std::string path = {};  // the file or directory that failed, as named; empty when unknown
};

// The operating system's text for an errno value.
std::string os_text(int err);

// "Failed to <op> '<path>': <os text>", with `path` kept.
DiskError os_failure(std::string_view op, std::string_view path, int err);

}  // namespace kord::diskstore
