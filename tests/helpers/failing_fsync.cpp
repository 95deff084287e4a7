// A preloaded stand-in for fsync and fdatasync that fails, for black-box tests of a disk that
// refuses writes: while the file named by KORD_FAIL_FSYNC exists, every fsync and fdatasync of
// a file or a directory fails with EIO, so that no save completes; sockets and pipes, and every
// call while the file is absent, go to the real ones.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool failing_now(int fd) {
  const char* flag = std::getenv("KORD_FAIL_FSYNC");
  struct stat st;
  if (flag == nullptr || ::stat(flag, &st) != 0) return false;
  return ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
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
