/*
 * Guards the working directory with a file that take creates and remove deletes. The PidFile owns
 * the open descriptor in between and hands it on when moved. Destroying it closes the descriptor
 * but leaves the file on disk, so an orderly shutdown has to call remove.
 */
#include "main/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// Loops because write may take only part of the bytes; err is set only on failure.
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

}  // namespace

std::expected<PidFile, std::string> PidFile::take() {
  struct stat st;
  if (::stat(PID_FILE, &st) == 0) {
    return std::unexpected(fmt::format(
        "Startup failure: Another process with parent PID {} is using the data directory",
        existing_content()));
  }
  // O_EXCL settles a race: if two servers both pass the stat check, one creates the file and the
  // other fails here.
  int fd = ::open(PID_FILE, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(fmt::format("Startup failure: Failed to open pid file: {}", os_text(errno)));
  }
  PidFile file(fd);
  int err = 0;
  if (!write_all(fd, std::to_string(::getpid()), err)) {
    return std::unexpected(
        fmt::format("Startup failure: Failed to write to pid file: {}", os_text(err)));
  }
  // Moved into the result, which leaves file with -1, so its destructor does not close the
  // descriptor.
  return file;
}

PidFile::~PidFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> PidFile::remove() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Keeps the destructor from closing the number again, when it might already belong to another
    // file.
    fd_ = -1;
  }
  if (::unlink(PID_FILE) != 0) {
    return std::unexpected(
        fmt::format("Shutdown failure: Failed to remove pid file: {}", os_text(errno)));
  }
  return {};
}

}  // namespace kord::main
