// Reading records back out of the write log's segments, in order, while the log may still be
// writing the newest one.

#include "replication/segment_source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "diskstore/testing_fs.h"
#include "writelog/record.h"
#include "writelog/segments.h"

namespace kord::replication {
namespace {

using diskstore::posix_fs;

class SegmentSourceTest : public diskstore::testing::ScratchDirTest {
 protected:
  // Creates segment `number` with `base`, holding puts numbered `seqs` in that order (and a
  // synced marker in front, as the log writes after a sync).
  void segment(std::uint64_t number, std::uint64_t base, const std::vector<std::uint64_t>& seqs) {
    auto fd = writelog::create_segment(posix_fs(), number, base);
    ASSERT_TRUE(fd.has_value());
    ::close(*fd);
    append(number, seqs, true);
  }
  // Appends puts to the end of segment `number` (after the zeros `zeros` bytes long, when the
  // log wrote ahead).
  void append(std::uint64_t number, const std::vector<std::uint64_t>& seqs, bool marker = false) {
    std::vector<char> bytes;
    if (marker) writelog::append_synced(bytes, writelog::segment_start());
    for (auto seq : seqs) writelog::append_put(bytes, seq, fmt::format("k{}", seq), "v");
    write_at_end(number, bytes);
  }
  void write_at_end(std::uint64_t number, const std::vector<char>& bytes) {
    const std::string path = writelog::segment_path(number);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // The sequence numbers of the records in `bytes`, in order; each must be a put of its key.
  static std::vector<std::uint64_t> seqs_of(const std::vector<char>& bytes) {
    std::vector<std::uint64_t> out;
    for (std::size_t at = 0; at < bytes.size();) {
      auto r = writelog::decode(std::span<const char>(bytes).subspan(at));
      EXPECT_EQ(r.status, writelog::Decoded::Whole);
      if (r.status != writelog::Decoded::Whole) break;
      EXPECT_EQ(r.record.key, fmt::format("k{}", r.record.seq));
      out.push_back(r.record.seq);
      at += r.size;
    }
    return out;
  }
  static std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (auto n = from; n <= to; ++n) out.push_back(n);
    return out;
  }
};

TEST_F(SegmentSourceTest, RecordsComeOutInOrderAcrossARollOver) {
  // Out of order within a round, and record 5 (drawn before the roll) in the next segment.
  segment(1, 1, {1, 3, 2, 4});
  segment(2, 6, {7, 5, 6, 9, 8});
  SegmentSource source;
  std::uint64_t from = 2;
  std::vector<char> out;
  ASSERT_EQ(source.read(from, out, 1 << 20), SegmentSource::Read::Copied);
  EXPECT_EQ(seqs_of(out), range(2, 9));
  EXPECT_EQ(from, 10u);
  out.clear();
  EXPECT_EQ(source.read(from, out, 1 << 20), SegmentSource::Read::Nothing);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(from, 10u);
}

TEST_F(SegmentSourceTest, CoversOnlyFromTheOldestBase) {
  EXPECT_FALSE(SegmentSource::covers(1));  // no log at all
  segment(3, 20, {20, 21});
  segment(4, 22, {22});
  EXPECT_FALSE(SegmentSource::covers(19));
  EXPECT_TRUE(SegmentSource::covers(20));
  EXPECT_TRUE(SegmentSource::covers(23));
  SegmentSource source;
  std::uint64_t from = 19;
  std::vector<char> out;
  EXPECT_EQ(source.read(from, out, 1 << 20), SegmentSource::Read::Gone);
  EXPECT_EQ(from, 19u);
}

TEST_F(SegmentSourceTest, TheNewestSegmentIsReadOnAsTheLogWritesIt) {
  segment(1, 1, {1, 2});
  // The log writes zeros ahead of its records; a half-written record reads as nothing yet.
  write_at_end(1, std::vector<char>(4096, '\0'));
  SegmentSource source;
  std::uint64_t from = 1;
  std::vector<char> out;
  ASSERT_EQ(source.read(from, out, 1 << 20), SegmentSource::Read::Copied);
  EXPECT_EQ(seqs_of(out), range(1, 2));
  // Records 3 and 4 land over the zeros, the second torn for now.
  std::vector<char> bytes;
  writelog::append_put(bytes, 4, "k4", "v");
  writelog::append_put(bytes, 3, "k3", "v");
  const std::size_t whole = writelog::put_size(2, 1);
  {
    const std::string path = writelog::segment_path(1);
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const off_t end = static_cast<off_t>(std::filesystem::file_size(path) - 4096);
    ASSERT_EQ(::pwrite(fd, bytes.data(), whole + 10, end), static_cast<ssize_t>(whole + 10));
    out.clear();
    EXPECT_EQ(source.read(from, out, 1 << 20), SegmentSource::Read::Nothing);  // 3 not whole
    EXPECT_EQ(from, 3u);
    ASSERT_EQ(::pwrite(fd, bytes.data() + whole + 10, whole - 10, end + whole + 10),
              static_cast<ssize_t>(whole - 10));
    ::close(fd);
  }
  out.clear();
  ASSERT_EQ(source.read(from, out, 1 << 20), SegmentSource::Read::Copied);
  EXPECT_EQ(seqs_of(out), range(3, 4));
  // A roll-over after the last read: the old segment's last records (over the zeros, where
  // the log writes on), then the new one's.
  {
    std::vector<char> tail;
    writelog::append_put(tail, 6, "k6", "v");
    writelog::append_put(tail, 5, "k5", "v");
    const std::string path = writelog::segment_path(1);
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const off_t end = static_cast<off_t>(std::filesystem::file_size(path) - 4096 + 2 * whole);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), end), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  segment(2, 7, {7, 8});
  out.clear();
  ASSERT_EQ(source.read(from, out, 1 << 20), SegmentSource::Read::Copied);
  EXPECT_EQ(seqs_of(out), range(5, 8));
}

TEST_F(SegmentSourceTest, AGapHoldsTheReaderAtTheMissingRecord) {
  segment(1, 1, {1, 2, 4, 5});
  SegmentSource source;
  std::uint64_t from = 1;
  std::vector<char> out;
  ASSERT_EQ(source.read(from, out, 1 << 20), SegmentSource::Read::Copied);
  EXPECT_EQ(seqs_of(out), range(1, 2));
  out.clear();
  EXPECT_EQ(source.read(from, out, 1 << 20), SegmentSource::Read::Nothing);
  EXPECT_EQ(from, 3u);
  append(1, {3});  // the late one
  ASSERT_EQ(source.read(from, out, 1 << 20), SegmentSource::Read::Copied);
  EXPECT_EQ(seqs_of(out), range(3, 5));
}

TEST_F(SegmentSourceTest, ABatchStopsNearItsBudgetAndASegmentDeletedAheadIsGone) {
  segment(1, 1, range(1, 10));
  segment(2, 11, range(11, 20));
  SegmentSource source;
  std::uint64_t from = 1;
  std::vector<char> out;
  ASSERT_EQ(source.read(from, out, 1), SegmentSource::Read::Copied);  // at least one record
  EXPECT_EQ(seqs_of(out), range(1, 1));
  out.clear();
  ASSERT_EQ(source.read(from, out, 3 * writelog::put_size(2, 1)), SegmentSource::Read::Copied);
  EXPECT_EQ(seqs_of(out), range(2, 4));
  // A save covered segment 2 and deleted it before the reader got there.
  std::filesystem::remove(writelog::segment_path(2));
  out.clear();
  ASSERT_EQ(source.read(from, out, 1 << 20), SegmentSource::Read::Copied);
  EXPECT_EQ(seqs_of(out), range(5, 10));
  out.clear();
  EXPECT_EQ(source.read(from, out, 1 << 20), SegmentSource::Read::Gone);
}

}  // namespace
}  // namespace kord::replication
