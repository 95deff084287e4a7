// A preloaded stand-in for fsync and fdatasync that fails, for black-box tests of a disk that
// refuses writes: while the file named by KORD_FAIL_FSYNC exists, every fsync and fdatasync of
// a file or a directory fails with EIO, so that no save completes; sockets and pipes, and every
// call while the file is absent, go to the real ones. With KORD_FAIL_FSYNC_PATH set, only the
// files whose path contains it fail.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool path_matches(int fd) {
  const char* part = std::getenv("KORD_FAIL_FSYNC_PATH");
  if (part == nullptr) return true;
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return std::strstr(path, part) != nullptr;
}

bool failing_now(int fd) {
  const char* flag = std::getenv("KORD_FAIL_FSYNC");
  struct stat st;
  if (flag == nullptr || ::stat(flag, &st) != 0) return false;
  return ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
         path_matches(fd);
}

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn next = real<Fn>("fsync");
  if (failing_now(fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  using Fn = int (*)(int);
  static const Fn next = real<Fn>("fdatasync");
  if (failing_now(fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd);
}
