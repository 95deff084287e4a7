/*
 * Builds the start-up table from one file: load_table first creates the data directories, then
 * reads either the named snapshot or the data file and hands all its bytes to the Coremap decoder.
 * Failures come back as finished message texts, and nothing falls back from a failed restore to
 * the data file.
 */
#include "diskstore/load.h"

#include <cerrno>

#include "diskstore/disk_error.h"
#include "diskstore/paths.h"

namespace kord::diskstore {
namespace {

constexpr const char* INIT_FAILED = "Error while initializing database: ";

using Fail = std::unexpected<std::string>;

std::expected<coredb::HTable, std::string> decode(const std::vector<char>& bytes) {
  auto table = coredb::Coremap::deserialize(bytes);
  if (!table) return Fail(INIT_FAILED + table.error());
  return std::move(*table);
}

}  // namespace

std::string restore_path(const std::string& name) {
  if (name.starts_with('/')) return name;
  return std::string(DIR_RESTORE_BASE) + "/" + name;
}

// Calls mkdir on ever longer prefixes. For "./data/snapshots/remote" it skips "." and tries
// "./data", "./data/snapshots" and the full path. The search starts at index 1 so that a leading
// slash does not yield an empty prefix.
int create_dir_all(FileSystem& fs, const std::string& path, mode_t mode) {
  for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && prefix != "." && prefix != ".." && !prefix.ends_with('/')) {
      int err = fs.mkdir(prefix, mode);
      // mkdir reports EEXIST for a plain file too, so only is_dir shows whether the path can
      // continue below it.
      if (err == EEXIST && !fs.is_dir(prefix)) return ENOTDIR;
      if (err != 0 && err != EEXIST) return err;
    }
    if (pos == std::string::npos) return 0;
  }
}

std::expected<coredb::HTable, std::string> load_table(
    const std::optional<std::string>& restore_file, FileSystem& fs) {
  if (int err = create_dir_all(fs, DIR_REMOTE_SNAPSHOT, 0777)) {
    return Fail("Failed to create data directories: '" + os_text(err) + "'");
  }
  if (restore_file) {
    auto path = restore_path(*restore_file);
    auto bytes = fs.read_file(path);
    if (!bytes) return Fail(INIT_FAILED + os_failure("read snapshot", path, bytes.error()).text);
    return decode(*bytes);
  }
  auto bytes = fs.read_file(PERSIST_FILE);
  // Only a missing file means a first start. Starting empty after another read error would let the
  // next flush replace data that still exists.
  if (!bytes && bytes.error() == ENOENT) return std::make_shared<coredb::Coremap>();
  if (!bytes) {
    return Fail(std::string(INIT_FAILED) + "Couldn't read flushed data from disk: " +
                os_text(bytes.error()));
  }
  return decode(*bytes);
}

}  // namespace kord::diskstore
