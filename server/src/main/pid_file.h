#pragma once
// The pid file ".kor_pid": keeps a second server out of the same working directory.
//
// Created exclusively (0666 less the umask), holding the process id in decimal without a line
// end, and kept open for the whole run. Its existence is the only lock: a stale file left by a
// crash blocks start-up until it is removed by hand.

#include <expected>
#include <string>

namespace kord::main {

inline constexpr const char* PID_FILE = ".kor_pid";

// When ".kor_pid" exists but cannot belong to a server of this directory, the line that says
// the file is stale and may be removed: it holds no process id, or names a process that is
// gone, or one that runs in another directory (its id was reused after a reboot). Empty when
// the file is missing, unreadable, or names a live process that may own it.
std::string stale_pid_note();

class PidFile {
 public:
  // Takes the pid file, or returns the exact start-up failure text:
  //   "Startup failure: Another process with parent PID <content or unknown> is using the data
  //   directory" (nothing touched), "Startup failure: Failed to open pid file: <os text>",
  //   "Startup failure: Failed to write to pid file: <os text>" (the new file stays).
  static std::expected<PidFile, std::string> take();

  PidFile(PidFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PidFile& operator=(PidFile&&) = delete;
  ~PidFile();

  // Closes the file and removes it; the error is
  // "Shutdown failure: Failed to remove pid file: <os text>".
  std::expected<void, std::string> remove();

 private:
  explicit PidFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kord::main
