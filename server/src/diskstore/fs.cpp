/*
 * Implements the FileSystem interface on POSIX calls, turning the -1-and-errno convention into
 * returned errno values or std::expected errors. Most methods make one call and leave EINTR and
 * short writes to the caller, while read_file and fsync_dir run a whole open-to-close sequence and
 * retry EINTR themselves. The class keeps no state, so posix_fs can hand the same instance to all
 * callers.
 */
#include "diskstore/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "diskstore/flock.h"

namespace kord::diskstore {
namespace {

class PosixFileSystem final : public FileSystem {
 public:
  std::expected<int, int> open(const std::string& path, int flags, mode_t mode) override {
    // O_CLOEXEC keeps the descriptor from leaking into a program started with exec. The mode
    // matters only when the flags let open create a file, and the umask still reduces it.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }

  // As in the other wrappers, errno is read only after a failure, because a successful call need
  // not reset it.
  int close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }

  std::expected<std::size_t, int> write(int fd, const char* data, std::size_t len) override {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }

  std::expected<std::size_t, int> pwrite(int fd, const char* data, std::size_t len,
                                         off_t offset) override {
    ssize_t n = ::pwrite(fd, data, len, offset);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }

  int fsync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }

  int fdatasync(int fd) override { return ::fdatasync(fd) == 0 ? 0 : errno; }

  int ftruncate(int fd, off_t length) override {
    return ::ftruncate(fd, length) == 0 ? 0 : errno;
  }

  // lseek returns the resulting offset, so success at the start of the file is exactly 0.
  int seek_to_start(int fd) override { return ::lseek(fd, 0, SEEK_SET) == 0 ? 0 : errno; }

  int rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  // The descriptor never leaves this method, so a caller could not repeat just the fsync; the
  // EINTR retry therefore happens here.
  int fsync_dir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    while (::fsync(fd) != 0) {
      if (errno != EINTR) {
        // Saved at once, because the close below may overwrite errno.
        err = errno;
        break;
      }
    }
    ::close(fd);
    return err;
  }

  int mkdir(const std::string& path, mode_t mode) override {
    return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
  }

  bool is_dir(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::expected<std::vector<std::string>, int> list_dir(const std::string& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::unexpected(errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it first makes the check after the loop able to tell the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // Taken before closedir, which may change errno.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(err);
    return names;
  }

  int unlink(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

  std::expected<std::vector<char>, int> read_file(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    // The size is only a first guess; the loop reads to the real end of the file.
    std::size_t guess = ::fstat(fd, &st) == 0 && st.st_size > 0
                            ? static_cast<std::size_t>(st.st_size) + 1
                            : 4096;
    // The extra byte in the guess saves a resize: a 24-byte file gets a 25-byte buffer, the first
    // read takes 24, and the next finds room and returns 0 for the end.
    std::vector<char> bytes(guess);
    std::size_t len = 0;
    for (;;) {
      // A full buffer must grow before the read. Asking for zero bytes returns 0, which the loop
      // would take for the end of the file.
      if (len == bytes.size()) bytes.resize(bytes.size() * 2);
      ssize_t n = ::read(fd, bytes.data() + len, bytes.size() - len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(err);
      }
      if (n == 0) break;
      len += static_cast<std::size_t>(n);
    }
    bytes.resize(len);
    ::close(fd);
    return bytes;
  }

  // The namespace qualifier matters: the bare name would find this member first and call itself
  // without end.
  int try_lock_exclusive(int fd) override { return diskstore::try_lock_exclusive(fd); }
  int unlock(int fd) override { return diskstore::unlock(fd); }

  std::expected<FileId, int> fd_id(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    // Inode numbers are unique only within one device, so both parts are needed.
    return FileId{st.st_dev, st.st_ino};
  }

  std::expected<FileId, int> path_id(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return FileId{st.st_dev, st.st_ino};
  }
};

}  // namespace

// The local static is created on first use, and the language makes that initialisation
// thread-safe.
FileSystem& posix_fs() {
  static PosixFileSystem instance;
  return instance;
}

}  // namespace kord::diskstore
