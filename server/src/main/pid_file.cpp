/*
 * Claims the working directory for one server by creating a file exclusively, and gives the claim
 * up by unlinking it. `take` runs at start-up and its result owns the open descriptor; `remove`
 * belongs to an orderly stop. After a failed `take`, `stale_pid_note` reads the file again and
 * compares its process id with the live processes, but only advises and deletes nothing.
 */
#include "main/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace kord::main {
namespace {

std::string os_text(int err) { return std::strerror(err); }

// The content of an existing pid file, or "unknown" when it cannot be read (a directory
// opens but cannot be read, so the test is the read, not the open).
std::string existing_content() {
  int fd = ::open(PID_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unknown";
  std::string content;
  char chunk[512];
  for (;;) {
    auto n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "unknown";
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Loops because a write may take only part of the bytes; `err` is set only when false is returned.
bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether process `pid` has a working directory other than ours. False when either cannot be
// read (another user's process): then it may well be the owner.
bool runs_elsewhere(pid_t pid) {
  std::error_code ec;
  const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec) return false;
  const auto ours = std::filesystem::current_path(ec);
  if (ec) return false;
  // `equivalent` returns false on an error too, so `ec` is tested after it to keep a failed
  // comparison from counting as another directory.
  return !std::filesystem::equivalent(theirs, ours, ec) && !ec;
}

constexpr const char* REMOVABLE = "the file is stale and can be removed";

}  // namespace

std::string stale_pid_note() {
  struct stat st;
  if (::stat(PID_FILE, &st) != 0) return {};
  const std::string content = existing_content();
  if (content == "unknown") return {};
  long long pid = 0;
  const auto* end = content.data() + content.size();
  const auto [stop, ec] = std::from_chars(content.data(), end, pid);
  // The whole content must be one positive number that fits `pid_t`: "123\n" fails on `stop !=
  // end`, an empty file on `ec`. Zero and negative values must not reach `kill`, where they
  // address process groups.
  if (ec != std::errc() || stop != end || pid <= 0 || pid != static_cast<pid_t>(pid)) {
    return fmt::format("'{}' holds no process id: if no server runs in this directory, {}",
                       PID_FILE, REMOVABLE);
  }
  const auto id = static_cast<pid_t>(pid);
  // Holds only after a failed `take`, when this process has written no file and the equal id is a
  // reused one.
  if (id == ::getpid()) {
    return fmt::format("'{}' names this very process ({}), so no other server wrote it: {}",
                       PID_FILE, pid, REMOVABLE);
  }
  // Signal 0 only probes. EPERM means the process exists, so only ESRCH counts as gone.
  if (::kill(id, 0) != 0 && errno == ESRCH) {
    return fmt::format(
        "'{}' names process {}, which is not running (a server that did not stop cleanly left "
        "it): {}",
        PID_FILE, pid, REMOVABLE);
  }
  if (runs_elsewhere(id)) {
    return fmt::format("'{}' names process {}, which runs in another directory: {}", PID_FILE, pid,
                       REMOVABLE);
  }
  return {};
}

std::expected<PidFile, std::string> PidFile::take() {
  struct stat st;
  if (::stat(PID_FILE, &st) == 0) {
    return std::unexpected(fmt::format(
        "Startup failure: Another process with parent PID {} is using the data directory",
        existing_content()));
  }
  // O_EXCL settles the race between two starters that both passed the `stat` above: the later one
  // fails here with EEXIST.
  int fd = ::open(PID_FILE, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(fmt::format("Startup failure: Failed to open pid file: {}", os_text(errno)));
  }
  // Owns `fd` from here, so the error return below closes it.
  PidFile file(fd);
  int err = 0;
  if (!write_all(fd, std::to_string(::getpid()), err)) {
    return std::unexpected(
        fmt::format("Startup failure: Failed to write to pid file: {}", os_text(err)));
  }
  return file;
}

// Leaves the file on disk; only `remove` unlinks it.
PidFile::~PidFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> PidFile::remove() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Keeps the destructor from closing a descriptor number that may since have been reused.
    fd_ = -1;
  }
  if (::unlink(PID_FILE) != 0) {
    return std::unexpected(
        fmt::format("Shutdown failure: Failed to remove pid file: {}", os_text(errno)));
  }
  return {};
}

}  // namespace kord::main
