/*
 * Writes out both stdio buffers by hand, since `_Exit` is not required to flush them.
 */
#include "workpool/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace workpool {

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace workpool
