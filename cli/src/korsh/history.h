#pragma once
// The shell's command history and its file.
//
// Entries are kept oldest first, at most CAPACITY of them (the oldest is dropped when full). A
// line is added unless it is empty or equal to the newest entry. The file starts with the line
// "#V2", then holds one entry per line with a backslash written as two backslashes and a
// newline as a backslash and n; a file without that first line is read as one entry per line,
// verbatim. The file is written with owner-only permissions. Not thread-safe.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <system_error>

namespace korsh {

inline constexpr std::string_view HISTORY_FILE = ".kor_history";

class History {
 public:
  static constexpr std::size_t CAPACITY = 100;

  // Returns whether the line became the newest entry.
  bool add(std::string_view line);

  const std::deque<std::string>& entries() const { return entries_; }

  // Replaces the entries by the file's (keeping the newest CAPACITY). A missing or unreadable
  // file leaves the history empty and is not an error.
  void load(const std::string& path);

  // Writes every entry to `path` (created or truncated, mode 0600 even when it existed).
  std::error_code save(const std::string& path) const;

 private:
  std::deque<std::string> entries_;
};

// The file form of one entry, and back.
std::string escape_entry(std::string_view entry);
std::string unescape_entry(std::string_view line);

}  // namespace korsh
