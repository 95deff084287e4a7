// A preloaded stand-in for fdatasync that fails, for black-box tests of a failing disk: while
// the file named by KORD_FAIL_LOG_SYNC exists, every fdatasync of a write-log segment fails
// with EIO; every other call, and every other file, goes to the real one.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_log_segment(int fd) {
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return std::strstr(path, "/writelog/segment-") != nullptr;
}

bool failing_now() {
  const char* flag = std::getenv("KORD_FAIL_LOG_SYNC");
  struct stat st;
  return flag != nullptr && ::stat(flag, &st) == 0;
}

}  // namespace

extern "C" int fdatasync(int fd) {
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdatasync"));
  if (failing_now() && is_log_segment(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
