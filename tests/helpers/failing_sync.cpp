// A preloaded stand-in for fsync and fdatasync, for black-box tests of a disk that refuses
// writes. While the file named by KORD_FAIL_SYNC exists, the chosen calls fail with EIO on
// regular files and directories:
//   KORD_FAIL_SYNC_CALLS  comma-separated, of "fsync" and "fdatasync" (unset: both);
//   KORD_FAIL_SYNC_PATH   only files whose path contains it (unset: every file).
// Sockets and pipes, the calls not chosen, and every call while the flag file is absent go to
// the real ones, so a test can switch the fault on and off by creating and removing one file.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Whether `call` is among the comma-separated names in KORD_FAIL_SYNC_CALLS.
bool call_chosen(const char* call) {
  const char* calls = std::getenv("KORD_FAIL_SYNC_CALLS");
  if (calls == nullptr) return true;
  const std::size_t len = std::strlen(call);
  for (const char* p = calls; *p != '\0';) {
    const char* end = std::strchr(p, ',');
    const std::size_t n = end == nullptr ? std::strlen(p) : static_cast<std::size_t>(end - p);
    if (n == len && std::strncmp(p, call, len) == 0) return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

bool path_matches(int fd) {
  const char* part = std::getenv("KORD_FAIL_SYNC_PATH");
  if (part == nullptr) return true;
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return std::strstr(path, part) != nullptr;
}

bool failing_now(const char* call, int fd) {
  const char* flag = std::getenv("KORD_FAIL_SYNC");
  struct stat st;
  if (flag == nullptr || ::stat(flag, &st) != 0 || !call_chosen(call)) return false;
  return ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
         path_matches(fd);
}

using SyncFn = int (*)(int);

// Fails the call when chosen, else forwards it to the real one found once by name.
int sync_or_fail(const char* call, SyncFn next, int fd) {
  if (failing_now(call, fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd);
}

SyncFn real(const char* name) { return reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fsync(int fd) {
  static const SyncFn next = real("fsync");
  return sync_or_fail("fsync", next, fd);
}

extern "C" int fdatasync(int fd) {
  static const SyncFn next = real("fdatasync");
  return sync_or_fail("fdatasync", next, fd);
}
