#include "diskstore/disk_error.h"

#include <cstring>

namespace kord::diskstore {

std::string os_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

DiskError os_failure(std::string_view op, std::string_view path, int err) {
  std::string text = "Failed to ";
  text += op;
  text += " '";
  text += path;
  text += "': ";
  text += os_text(err);
  return DiskError{err, std::move(text), std::string(path)};
}

}  // namespace kord::diskstore
