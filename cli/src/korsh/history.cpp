/*
 * Keeps the bounded list of entered lines and converts it to and from its file. save escapes each
 * entry so that it fills exactly one line, and load reverses this only when the header is present.
 * add filters out empty and repeated lines, but load bypasses that filter.
 */
#include "korsh/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace korsh {
namespace {

constexpr std::string_view MAGIC = "#V2";

// Reads errno, so it must be called straight after the failing call, before another one can
// overwrite it.
std::error_code os_error() { return {errno, std::system_category()}; }

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    // write may accept only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

bool History::add(std::string_view line) {
  if (line.empty() || (!entries_.empty() && entries_.back() == line)) return false;
  if (entries_.size() == CAPACITY) entries_.pop_front();
  entries_.emplace_back(line);
  return true;
}

std::string escape_entry(std::string_view entry) {
  std::string out;
  out.reserve(entry.size());
  for (char c : entry) {
    // Backslashes are doubled so that a typed backslash followed by n stays distinct from a real
    // newline.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape_entry(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
      out += line[i + 1] == 'n' ? '\n' : '\\';
      // Skipping the second character keeps pairs from overlapping: two backslashes and an n give
      // one backslash and an n, not a newline.
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

void History::load(const std::string& path) {
  entries_.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  bool first = true;
  bool escaped = false;
  while (std::getline(in, line)) {
    if (first) {
      first = false;
      // Only the first line can be the header; a later "#V2" is an ordinary entry.
      if (line == MAGIC) {
        escaped = true;
        continue;
      }
    }
    // Entries from the file are taken as they are, duplicates included; only the capacity
    // applies.
    if (entries_.size() == CAPACITY) entries_.pop_front();
    entries_.push_back(escaped ? unescape_entry(line) : line);
  }
}

std::error_code History::save(const std::string& path) const {
  std::string data(MAGIC);
  data += '\n';
  for (const std::string& entry : entries_) {
    data += escape_entry(entry);
    data += '\n';
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error();
  // An existing file keeps its old mode on open; the history is private, so tighten it.
  std::error_code ec;
  // The mode is set before any data is written, so entries never land in a file others may read.
  // If this fails, nothing is written, though the open has already emptied the file.
  if (::fchmod(fd, 0600) != 0) ec = os_error();
  if (!ec) ec = write_all(fd, data);
  // The descriptor is closed on every path from here, and a close error is reported only if no
  // earlier one exists.
  if (::close(fd) != 0 && !ec) ec = os_error();
  return ec;
}

}  // namespace korsh
