/*
 * Wraps flock so that a failure comes back as the errno value, with negative descriptors refused
 * up front.
 */
#include "diskstore/flock.h"

#include <sys/file.h>

#include <cerrno>

namespace kord::diskstore {

int try_lock_exclusive(int fd) {
  if (fd < 0) return EBADF;
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

int unlock(int fd) {
  if (fd < 0) return EBADF;
  return ::flock(fd, LOCK_UN) == 0 ? 0 : errno;
}

}  // namespace kord::diskstore
