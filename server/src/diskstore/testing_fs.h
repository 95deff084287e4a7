#pragma once
// Test helpers: a file system that forwards to the real one but can fail, interrupt, shorten or
// pause chosen calls and records what was called; a scratch working directory; and the exact
// image of a small table.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diskstore/fs.h"

namespace kord::diskstore::testing {

// The 26-byte image of the table {"a": "b"}: the entry count, then each key and value after
// its length (all counts 8 bytes, little-endian).
inline const std::string ONE_ENTRY_IMAGE(
    "\x01\0\0\0\0\0\0\0"
    "\x01\0\0\0\0\0\0\0a"
    "\x01\0\0\0\0\0\0\0b",
    26);

class FaultyFs final : public FileSystem {
 public:
  // The next `times` calls of `op` fail with `err` (EINTR to test retries).
  void fail(const std::string& op, int err, int times = 1000000) {
    std::lock_guard lock(mutex_);
    faults_[op] = {err, times};
  }
  // Each write takes at most this many bytes.
  void limit_writes(std::size_t max) { write_limit_ = max; }
  // Runs before the named call is forwarded (to pause it, or to change the disk under it).
  void before(const std::string& op, std::function<void()> hook) { hooks_[op] = std::move(hook); }
  const std::vector<std::string>& calls() const { return calls_; }

  std::expected<int, int> open(const std::string& path, int flags, mode_t mode) override {
    if (int err = enter("open")) return std::unexpected(err);
    return real_.open(path, flags, mode);
  }
  int close(int fd) override {
    enter("close");
    return real_.close(fd);
  }
  std::expected<std::size_t, int> write(int fd, const char* data, std::size_t len) override {
    if (int err = enter("write")) return std::unexpected(err);
    return real_.write(fd, data, std::min(len, write_limit_));
  }
  std::expected<std::size_t, int> pwrite(int fd, const char* data, std::size_t len,
                                         off_t offset) override {
    if (int err = enter("pwrite")) return std::unexpected(err);
    return real_.pwrite(fd, data, std::min(len, write_limit_), offset);
  }
  int fsync(int fd) override { return forward("fsync", [&] { return real_.fsync(fd); }); }
  int fdatasync(int fd) override {
    return forward("fdatasync", [&] { return real_.fdatasync(fd); });
  }
  int ftruncate(int fd, off_t length) override {
    return forward("ftruncate", [&] { return real_.ftruncate(fd, length); });
  }
  int seek_to_start(int fd) override {
    return forward("seek", [&] { return real_.seek_to_start(fd); });
  }
  int rename(const std::string& from, const std::string& to) override {
    return forward("rename", [&] { return real_.rename(from, to); });
  }
  int fsync_dir(const std::string& path) override {
    return forward("fsync_dir", [&] { return real_.fsync_dir(path); });
  }
  int mkdir(const std::string& path, mode_t mode) override {
    return forward("mkdir", [&] { return real_.mkdir(path, mode); });
  }
  bool is_dir(const std::string& path) override { return real_.is_dir(path); }
  std::expected<std::vector<std::string>, int> list_dir(const std::string& path) override {
    if (int err = enter("list_dir")) return std::unexpected(err);
    return real_.list_dir(path);
  }
  int unlink(const std::string& path) override {
    return forward("unlink", [&] { return real_.unlink(path); });
  }
  std::expected<std::vector<char>, int> read_file(const std::string& path) override {
    if (int err = enter("read_file")) return std::unexpected(err);
    return real_.read_file(path);
  }
  int try_lock_exclusive(int fd) override {
    return forward("lock", [&] { return real_.try_lock_exclusive(fd); });
  }
  int unlock(int fd) override { return forward("unlock", [&] { return real_.unlock(fd); }); }
  std::expected<FileId, int> fd_id(int fd) override { return real_.fd_id(fd); }
  std::expected<FileId, int> path_id(const std::string& path) override {
    return real_.path_id(path);
  }

 private:
  struct Fault {
    int err;
    int times;
  };

  // Records the call, runs its hook and returns the injected error, or 0.
  // The bookkeeping is locked so that a test may arm a fault while a background thread (the
  // write log's) goes on calling.
  int enter(const std::string& op) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(op);
    }
    if (auto hook = hooks_.find(op); hook != hooks_.end()) hook->second();
    std::lock_guard lock(mutex_);
    auto it = faults_.find(op);
    if (it == faults_.end() || it->second.times == 0) return 0;
    --it->second.times;
    return it->second.err;
  }
  template <typename Call>
  int forward(const std::string& op, Call&& call) {
    if (int err = enter(op)) return err;
    return call();
  }

  FileSystem& real_ = posix_fs();
  std::mutex mutex_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, std::function<void()>> hooks_;
  std::vector<std::string> calls_;
  std::size_t write_limit_ = static_cast<std::size_t>(-1);
};

// Makes a fresh temporary directory the working directory for one test.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    char name[] = "/tmp/kord_diskstore_test_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

  // The file's bytes; "<unreadable>" when it cannot be read.
  static std::string read_bytes(const std::string& path) {
    auto bytes = posix_fs().read_file(path);
    if (!bytes) return "<unreadable>";
    return {bytes->begin(), bytes->end()};
  }
  static void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

}  // namespace kord::diskstore::testing
