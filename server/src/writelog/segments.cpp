/*
 * Keeps the write log's segment files on disk: builds and parses their names and headers, and
 * creates, lists, shortens and deletes them. A segment is known by the number in its name, and the
 * sequence number it starts from is stored in its header. Creation goes through a temporary name
 * that listing does not recognise, so a half-made segment is not taken for a real one. No state is
 * held between calls; errors come back as DiskError values.
 */
#include "writelog/segments.h"

#include <fcntl.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "diskstore/file_io.h"
#include "diskstore/load.h"
#include "writelog/le64.h"
#include "writelog/record.h"

namespace kord::writelog {
namespace {

using diskstore::DiskError;
using diskstore::os_failure;
using diskstore::retry_on_eintr;
using diskstore::write_all;
using Fail = std::unexpected<DiskError>;

constexpr std::string_view PREFIX = "segment-";
constexpr std::string_view SUFFIX = ".log";
// The largest 64-bit number, 18446744073709551615, has 20 digits, so every segment number fits at
// this fixed width.
constexpr std::size_t DIGITS = 20;
constexpr char MAGIC[8] = {'K', 'O', 'R', 'W', 'L', 'O', 'G', '1'};

// Accepts only the exact form segment_path() produces; a ".log.tmp" name already fails on length.
// Twenty digits can still exceed 64 bits: 99999999999999999999 passes the digit check, and
// from_chars then reports it out of range.
std::optional<std::uint64_t> number_of(std::string_view name) {
  if (name.size() != PREFIX.size() + DIGITS + SUFFIX.size()) return std::nullopt;
  if (!name.starts_with(PREFIX) || !name.ends_with(SUFFIX)) return std::nullopt;
  std::string_view digits = name.substr(PREFIX.size(), DIGITS);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string segment_path(std::uint64_t number) {
  char digits[DIGITS + 1];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(number));
  return std::string(WRITELOG_DIR) + "/" + std::string(PREFIX) + digits + std::string(SUFFIX);
}

std::expected<std::vector<std::uint64_t>, DiskError> list_segments(diskstore::FileSystem& fs) {
  auto names = fs.list_dir(WRITELOG_DIR);
  // A directory that does not exist yet means an empty log, not a failure.
  if (!names && names.error() == ENOENT) return std::vector<std::uint64_t>{};
  if (!names) return Fail(os_failure("list", WRITELOG_DIR, names.error()));
  std::vector<std::uint64_t> numbers;
  for (const auto& name : *names) {
    if (auto n = number_of(name)) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Layout: magic in bytes 0-7, base in 8-15, and in 16-23 a hash of the first 16, so damage to the
// base is detected too.
std::vector<char> segment_header(std::uint64_t base_seq) {
  std::vector<char> header(SEGMENT_HEADER);
  std::memcpy(header.data(), MAGIC, sizeof MAGIC);
  put_u64(header.data() + 8, base_seq);
  put_u64(header.data() + 16, XXH3_64bits(header.data(), 16));
  return header;
}

std::size_t segment_start() { return SEGMENT_HEADER + synced_size(); }

std::optional<std::uint64_t> parse_header(const std::vector<char>& bytes) {
  if (bytes.size() < SEGMENT_HEADER) return std::nullopt;
  if (std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) return std::nullopt;
  if (get_u64(bytes.data() + 16) != XXH3_64bits(bytes.data(), 16)) return std::nullopt;
  return get_u64(bytes.data() + 8);
}

// On success the caller owns the open descriptor, positioned just after the first marker, at
// segment_start(). On failure it is closed here.
std::expected<int, DiskError> create_segment(diskstore::FileSystem& fs, std::uint64_t number,
                                             std::uint64_t base_seq) {
  if (int err = diskstore::create_dir_all(fs, WRITELOG_DIR, 0777)) {
    return Fail(os_failure("create directory", WRITELOG_DIR, err));
  }
  const std::string path = segment_path(number);
  const std::string temp = path + ".tmp";
  auto fd = fs.open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return Fail(os_failure("open", temp, fd.error()));
  auto fail = [&](DiskError e) -> std::expected<int, DiskError> {
    fs.close(*fd);
    return Fail(std::move(e));
  };
  std::vector<char> start = segment_header(base_seq);
  // The marker claims only the header before it as synced, which is its own offset.
  append_synced(start, SEGMENT_HEADER);
  if (auto written = write_all(fs, *fd, start, temp); !written) {
    return fail(written.error());
  }
  // The contents must be on disk before the rename, or a crash could leave the final name on an
  // incomplete segment.
  if (int err = retry_on_eintr([&] { return fs.fsync(*fd); })) {
    return fail(os_failure("fsync", temp, err));
  }
  if (int err = fs.rename(temp, path))
    return fail(os_failure("rename", temp + "' to '" + path, err));
  if (int err = fs.fsync_dir(WRITELOG_DIR)) {
    return fail(os_failure("fsync directory", WRITELOG_DIR, err));
  }
  return *fd;
}

std::expected<void, DiskError> delete_segments_below(diskstore::FileSystem& fs,
                                                     std::uint64_t number) {
  auto numbers = list_segments(fs);
  if (!numbers) return Fail(numbers.error());
  bool deleted = false;
  // Numbers ascend, so the oldest go first and a failure midway leaves an unbroken newest run:
  // below 3, segments 1 and 2 go.
  for (std::uint64_t n : *numbers) {
    if (n >= number) break;
    const std::string path = segment_path(n);
    if (int err = fs.unlink(path); err != 0 && err != ENOENT) {
      return Fail(os_failure("delete", path, err));
    }
    deleted = true;
  }
  if (deleted) {
    if (int err = fs.fsync_dir(WRITELOG_DIR)) {
      return Fail(os_failure("fsync directory", WRITELOG_DIR, err));
    }
  }
  return {};
}

// The length counts from the start of the file, header included. Without O_CREAT, a missing
// segment is an error rather than a new empty file.
std::expected<void, DiskError> cut_segment(diskstore::FileSystem& fs, std::uint64_t number,
                                           std::uint64_t length) {
  const std::string path = segment_path(number);
  auto fd = fs.open(path, O_WRONLY, 0);
  if (!fd) return Fail(os_failure("open", path, fd.error()));
  int err = retry_on_eintr([&] { return fs.ftruncate(*fd, static_cast<off_t>(length)); });
  // Synced so that the cut bytes cannot return after a crash; skipped when the truncation failed,
  // so that its error is the one reported.
  if (err == 0) err = retry_on_eintr([&] { return fs.fsync(*fd); });
  fs.close(*fd);
  if (err != 0) return Fail(os_failure("cut", path, err));
  return {};
}

}  // namespace kord::writelog
