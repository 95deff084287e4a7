/*
 * Reads and replaces small text files, and parses the number lines they can hold. A replacement
 * goes to a temporary name, is synced, renamed over the target, and then the directory is synced;
 * a removal is an unlink and the same directory sync. The parser consumes its input line by line,
 * so a caller takes the lines in the order they were written.
 */
#include "replication/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kord::replication {
namespace {

std::string os_error(const std::string& what, const std::string& path, int err) {
  return what + " '" + path + "': " + std::strerror(err);
}

// "a/b" gives "a"; a bare "b" has no slash and gives ".", which open() accepts.
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A rename or an unlink is only kept across a crash once its directory is synced.
std::expected<void, std::string> sync_directory(const std::string& path) {
  const std::string dir = directory_of(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("Cannot open the directory", dir, errno));
  const bool ok = ::fsync(fd) == 0;
  // Saved before close(), which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(os_error("Cannot sync the directory", dir, err));
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(os_error("Cannot read", path, errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<void, std::string> write_small_file(const std::string& path,
                                                  const std::optional<std::string>& text) {
  if (!text) {
    if (::unlink(path.c_str()) != 0) {
      // A file that is already gone counts as removed, and no directory entry changed that would
      // need a sync.
      if (errno == ENOENT) return {};
      return std::unexpected(os_error("Cannot remove", path, errno));
    }
    return sync_directory(path);
  }
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error("Cannot create", temp, errno));
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // unwritten contents.
  const bool ok = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size()) &&
                  ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(os_error("Cannot write", temp, err));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(os_error("Cannot rename to", path, errno));
  }
  return sync_directory(path);
}

std::optional<std::uint64_t> take_number_line(std::string_view& text, std::string_view name) {
  if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != ' ') {
    return std::nullopt;
  }
  // With name "seq", "seq 42\nrest" leaves "42\nrest" here; 42 is returned and `text` becomes
  // "rest".
  const std::string_view digits = text.substr(name.size() + 1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // `end` is compared with the end of the text before it is read, so a number without its newline
  // is refused.
  if (ec != std::errc() || end == digits.data() || end == digits.data() + digits.size() ||
      *end != '\n') {
    return std::nullopt;
  }
  text = digits.substr(static_cast<std::size_t>(end - digits.data()) + 1);
  return v;
}

}  // namespace kord::replication
