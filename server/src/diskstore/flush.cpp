#include "diskstore/flush.h"

#include <fcntl.h>

#include <cerrno>
#include <span>

#include "diskstore/file_io.h"
#include "diskstore/paths.h"

namespace kord::diskstore {
namespace {

using Fail = std::unexpected<DiskError>;

// Closes the descriptor on every path out, releasing the lock first when it is held.
class OpenFile {
 public:
  OpenFile(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  ~OpenFile() {
    if (locked_) fs_.unlock(fd_);
    fs_.close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  void set_locked(bool locked) { locked_ = locked; }

 private:
  FileSystem& fs_;
  int fd_;
  bool locked_ = false;
};

// Writes the table's image at the start of `fd` (an empty file) and fsyncs it. The image is
// never held whole: the entries leave one shard at a time (see Coremap::stream_entries), after
// a placeholder for the count, which is written last, once known.
std::expected<void, DiskError> write_image_and_sync(FileSystem& fs, int fd,
                                                    const coredb::Coremap& table,
                                                    const std::string& path) {
  char count[8] = {};
  if (auto written = write_all(fs, fd, count, path); !written) return written;
  std::expected<void, DiskError> failed;
  const auto entries = table.stream_entries([&](std::span<const char> piece) {
    failed = write_all(fs, fd, piece, path);
    return failed.has_value();
  });
  if (!entries) return failed;
  std::uint64_t n = *entries;
  for (char& c : count) {
    c = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  if (int err = fs.seek_to_start(fd)) return Fail(os_failure("seek in", path, err));
  if (auto written = write_all(fs, fd, count, path); !written) return written;
  if (int err = retry_on_eintr([&] { return fs.fsync(fd); })) {
    return Fail(os_failure("fsync", path, err));
  }
  return {};
}

// The lock must be on the file that the temporary name still points to: a flush that finished
// between our open and our lock has renamed that inode to the data file, and truncating it
// would destroy the live data file.
std::expected<void, DiskError> check_still_named(FileSystem& fs, int fd, const std::string& path) {
  auto mine = fs.fd_id(fd);
  if (!mine) return Fail(os_failure("examine", path, mine.error()));
  auto named = fs.path_id(path);
  if (!named || *named != *mine) {
    return Fail(DiskError{EWOULDBLOCK, "Failed to lock '" + path +
                                           "': another flush replaced it while this one waited"});
  }
  return {};
}

}  // namespace

std::expected<void, DiskError> write_to_disk(const std::string& path, const coredb::Coremap& table,
                                             FileSystem& fs) {
  auto fd = fs.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return Fail(os_failure("open", path, fd.error()));
  OpenFile file(fs, *fd);
  return write_image_and_sync(fs, file.fd(), table, path);
}

std::expected<void, DiskError> bgsave_blocking_section(const coredb::Coremap& table,
                                                       FileSystem& fs) {
  const std::string temp = PERSIST_TEMP_FILE;
  auto fd = fs.open(temp, O_RDWR | O_CREAT, 0666);
  if (!fd) return Fail(os_failure("open", temp, fd.error()));
  OpenFile file(fs, *fd);

  if (int err = fs.try_lock_exclusive(file.fd())) return Fail(os_failure("lock", temp, err));
  file.set_locked(true);
  if (auto same = check_still_named(fs, file.fd(), temp); !same) return same;

  if (int err = retry_on_eintr([&] { return fs.ftruncate(file.fd(), 0); })) {
    return Fail(os_failure("truncate", temp, err));
  }
  if (int err = fs.seek_to_start(file.fd())) return Fail(os_failure("seek in", temp, err));
  if (auto synced = write_image_and_sync(fs, file.fd(), table, temp); !synced) return synced;

  if (int err = fs.rename(temp, PERSIST_FILE)) {
    auto failed = os_failure("rename", temp + "' to '" + PERSIST_FILE, err);
    failed.path = PERSIST_FILE;  // the rename writes the data directory
    return Fail(std::move(failed));
  }
  // Without this the rename itself may be lost in a power cut, leaving the old data file.
  if (int err = fs.fsync_dir(DATA_DIR)) return Fail(os_failure("fsync directory", DATA_DIR, err));

  file.set_locked(false);
  if (int err = fs.unlock(file.fd())) return Fail(os_failure("unlock", temp, err));
  return {};
}

}  // namespace kord::diskstore
