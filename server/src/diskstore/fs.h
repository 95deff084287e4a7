#pragma once
// FileSystem: the thin seam every data-file operation goes through, so tests can make any
// single call fail. Each call maps to one system call and reports failure as the errno value;
// retrying (EINTR, short writes) and composing error texts is the caller's job.
//
// posix_fs() is stateless and thread-safe. A test double only needs to be safe for the
// threads its test uses.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace kord::diskstore {

// Identity of a file (device and inode), to tell whether a path still names an open file.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added; the descriptor on success.
  virtual std::expected<int, int> open(const std::string& path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  // One write(2): the number of bytes taken, which may be fewer than `len`.
  virtual std::expected<std::size_t, int> write(int fd, const char* data, std::size_t len) = 0;
  // One pwrite(2) at `offset`: the number of bytes taken, which may be fewer than `len`.
  virtual std::expected<std::size_t, int> pwrite(int fd, const char* data, std::size_t len,
                                                 off_t offset) = 0;
  virtual int fsync(int fd) = 0;
  // fdatasync(2): the file's data (and its size) on stable storage.
  virtual int fdatasync(int fd) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int seek_to_start(int fd) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // Opens the directory and fsyncs it, so a rename inside it is on stable storage.
  virtual int fsync_dir(const std::string& path) = 0;
  // One mkdir(2) level.
  virtual int mkdir(const std::string& path, mode_t mode) = 0;
  // Whether `path` names a directory (following links); false when it cannot be examined.
  virtual bool is_dir(const std::string& path) = 0;
  // The names in a directory, without "." and "..", in no particular order.
  virtual std::expected<std::vector<std::string>, int> list_dir(const std::string& path) = 0;
  virtual int unlink(const std::string& path) = 0;
  // The whole content of a file.
  virtual std::expected<std::vector<char>, int> read_file(const std::string& path) = 0;
  virtual int try_lock_exclusive(int fd) = 0;
  virtual int unlock(int fd) = 0;
  virtual std::expected<FileId, int> fd_id(int fd) = 0;
  virtual std::expected<FileId, int> path_id(const std::string& path) = 0;
};

// The real file system.
FileSystem& posix_fs();

}  // namespace kord::diskstore
