#pragma once
// A file system held in memory for the fuzz targets: files are byte vectors by path, every
// directory exists, and nothing ever touches the disk. Enough for loading a table, writing a
// snapshot file (open, write, fsync, rename) and reading a write log; not thread-safe.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "diskstore/fs.h"

namespace korvane::fuzz {

class MemoryFs final : public kord::diskstore::FileSystem {
 public:
  // Public so that a target can place contents before the code under test runs.
  std::map<std::string, std::vector<char>> files;

  std::expected<int, int> open(const std::string& path, int flags, mode_t) override {
    if ((flags & O_CREAT) == 0 && !files.contains(path)) return std::unexpected(ENOENT);
    if ((flags & O_TRUNC) != 0) files[path].clear();
    files.try_emplace(path);
    const int fd = next_fd_++;
    open_[fd] = path;
    if ((flags & O_APPEND) != 0) appending_.insert(fd);
    return fd;
  }
  int close(int fd) override {
    position_.erase(fd);
    appending_.erase(fd);
    return open_.erase(fd) == 1 ? 0 : EBADF;
  }
  std::expected<std::size_t, int> write(int fd, const char* data, std::size_t len) override {
    auto it = open_.find(fd);
    if (it == open_.end()) return std::unexpected(EBADF);
    // At the descriptor's position, as a real file is written: a writer that went back to the
    // start overwrites what is there.
    auto& file = files[it->second];
    std::size_t& at = position_[fd];
    if (appending_.contains(fd)) at = file.size();
    if (file.size() < at + len) file.resize(at + len);
    std::copy(data, data + len, file.begin() + static_cast<std::ptrdiff_t>(at));
    at += len;
    return len;
  }
  std::expected<std::size_t, int> pwrite(int fd, const char* data, std::size_t len,
                                         off_t offset) override {
    auto it = open_.find(fd);
    if (it == open_.end()) return std::unexpected(EBADF);
    auto& file = files[it->second];
    const auto at = static_cast<std::size_t>(offset);
    if (file.size() < at + len) file.resize(at + len);
    std::copy(data, data + len, file.begin() + static_cast<std::ptrdiff_t>(at));
    return len;
  }
  int fsync(int fd) override { return open_.contains(fd) ? 0 : EBADF; }
  int fdatasync(int fd) override { return open_.contains(fd) ? 0 : EBADF; }
  int ftruncate(int fd, off_t length) override {
    auto it = open_.find(fd);
    if (it == open_.end()) return EBADF;
    files[it->second].resize(static_cast<std::size_t>(length));
    return 0;
  }
  int seek_to_start(int fd) override {
    if (!open_.contains(fd)) return EBADF;
    position_[fd] = 0;
    return 0;
  }
  int rename(const std::string& from, const std::string& to) override {
    auto it = files.find(from);
    if (it == files.end()) return ENOENT;
    auto bytes = std::move(it->second);
    files.erase(it);
    files[to] = std::move(bytes);
    return 0;
  }
  int fsync_dir(const std::string&) override { return 0; }
  int mkdir(const std::string&, mode_t) override { return EEXIST; }
  bool is_dir(const std::string& path) override { return !files.contains(path); }
  // The files directly inside `path`.
  std::expected<std::vector<std::string>, int> list_dir(const std::string& path) override {
    std::vector<std::string> names;
    const std::string prefix = path + "/";
    for (const auto& [name, bytes] : files) {
      if (name.starts_with(prefix) && name.find('/', prefix.size()) == std::string::npos) {
        names.push_back(name.substr(prefix.size()));
      }
    }
    return names;
  }
  int unlink(const std::string& path) override { return files.erase(path) == 1 ? 0 : ENOENT; }
  std::expected<std::vector<char>, int> read_file(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return std::unexpected(ENOENT);
    return it->second;
  }
  int try_lock_exclusive(int fd) override { return open_.contains(fd) ? 0 : EBADF; }
  int unlock(int fd) override { return open_.contains(fd) ? 0 : EBADF; }
  std::expected<kord::diskstore::FileId, int> fd_id(int fd) override {
    auto it = open_.find(fd);
    if (it == open_.end()) return std::unexpected(EBADF);
    return id_of(it->second);
  }
  std::expected<kord::diskstore::FileId, int> path_id(const std::string& path) override {
    if (!files.contains(path)) return std::unexpected(ENOENT);
    return id_of(path);
  }

 private:
  // The inode is the path's 1-based rank in the sorted map: with files "a" and "b", "b" gets 2.
  // Ids are comparable only while no file is added or removed in between.
  kord::diskstore::FileId id_of(const std::string& path) const {
    return {1, static_cast<ino_t>(std::distance(files.begin(), files.find(path)) + 1)};
  }

  std::map<int, std::string> open_;
  std::map<int, std::size_t> position_;  // where the next write() lands; 0 when opened
  std::set<int> appending_;              // opened with O_APPEND: every write() lands at the end
  int next_fd_ = 3;
};

}  // namespace korvane::fuzz
