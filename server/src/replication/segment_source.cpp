#include "replication/segment_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "diskstore/fs.h"
#include "writelog/record.h"
#include "writelog/segments.h"

namespace kord::replication {
namespace {

constexpr std::size_t PIECE = std::size_t{1} << 20;
// Records kept past a missing one. Out of order they are only within a flush round (a
// millisecond of writes); this much past a gap means the gap stays (records the log gave up).
constexpr std::size_t AHEAD_LIMIT = std::size_t{64} << 20;

// The base of segment `number`; empty when its header cannot be read.
std::optional<std::uint64_t> base_of(std::uint64_t number) {
  const std::string path = writelog::segment_path(number);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<char> header(writelog::SEGMENT_HEADER);
  const ssize_t n = ::pread(fd, header.data(), header.size(), 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(header.size())) return std::nullopt;
  return writelog::parse_header(header);
}

}  // namespace

SegmentSource::~SegmentSource() { close(); }

void SegmentSource::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SegmentSource::covers(std::uint64_t from) {
  auto numbers = writelog::list_segments(diskstore::posix_fs());
  if (!numbers || numbers->empty()) return false;
  auto base = base_of(numbers->front());
  return base && *base <= from;
}

bool SegmentSource::open_segment(std::size_t index) {
  close();
  index_ = index;
  fd_ = ::open(writelog::segment_path(numbers_[index]).c_str(), O_RDONLY | O_CLOEXEC);
  offset_ = writelog::SEGMENT_HEADER;
  buf_.clear();
  return fd_ >= 0;
}

bool SegmentSource::open_first(std::uint64_t from) {
  auto numbers = writelog::list_segments(diskstore::posix_fs());
  if (!numbers) return false;
  numbers_ = std::move(*numbers);
  // The last segment whose base is at or below `from`: every record from there on is in it or
  // in a later one.
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < numbers_.size(); ++i) {
    auto base = base_of(numbers_[i]);
    if (!base) return false;
    if (*base > from) break;
    start = i;
  }
  return start && open_segment(*start);
}

std::optional<std::size_t> SegmentSource::newer_segment() {
  if (index_ + 1 < numbers_.size()) return index_ + 1;
  // A roll-over may have begun a segment since the list was read.
  auto numbers = writelog::list_segments(diskstore::posix_fs());
  if (!numbers) return std::nullopt;
  const std::uint64_t current = numbers_[index_];
  std::size_t i = 0;
  while (i < numbers->size() && (*numbers)[i] <= current) ++i;
  if (i == numbers->size()) return std::nullopt;
  // Keep the open one's place: numbers_ is only ever read by index from here on.
  numbers_.erase(numbers_.begin() + static_cast<std::ptrdiff_t>(index_) + 1, numbers_.end());
  numbers_.insert(numbers_.end(), numbers->begin() + static_cast<std::ptrdiff_t>(i),
                  numbers->end());
  return index_ + 1;
}

SegmentSource::Pull SegmentSource::pull(std::uint64_t from) {
  const std::size_t had = buf_.size();
  buf_.resize(had + PIECE);
  ssize_t n;
  do {
    n = ::pread(fd_, buf_.data() + had, PIECE, static_cast<off_t>(offset_ + had));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    buf_.resize(had);
    return Pull::Failed;
  }
  buf_.resize(had + static_cast<std::size_t>(n));
  std::size_t at = 0;
  bool stopped = false;  // at bytes that are not (yet) a whole record
  while (at < buf_.size()) {
    auto r = writelog::decode(std::span<const char>(buf_).subspan(at));
    if (r.status != writelog::Decoded::Whole) {
      stopped = r.status != writelog::Decoded::Truncated || n == 0;
      break;
    }
    if (r.record.kind != writelog::Kind::Synced && r.record.seq >= from &&
        !ahead_.contains(r.record.seq)) {
      ahead_.emplace(r.record.seq, std::vector<char>(buf_.data() + at, buf_.data() + at + r.size));
      ahead_bytes_ += r.size;
    }
    at += r.size;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
  offset_ += at;
  if (stopped || n == 0) {
    buf_.clear();  // read again from offset_ next time: the log may be writing there
    return at > 0 ? Pull::More : Pull::End;
  }
  return Pull::More;
}

SegmentSource::Read SegmentSource::read(std::uint64_t& from, std::vector<char>& out,
                                        std::size_t max_bytes) {
  if (!started_) {
    started_ = true;
    if (!open_first(from)) return Read::Gone;
  }
  if (fd_ < 0) return Read::Gone;
  const std::size_t out_at = out.size();
  // What was copied goes out before a failure is told (the next call tells it).
  auto gone = [&] { return out.size() > out_at ? Read::Copied : Read::Gone; };
  for (;;) {
    // Hand out what follows on without a gap.
    while (!ahead_.empty() && ahead_.begin()->first <= from) {
      auto first = ahead_.begin();
      if (first->first == from) {
        out.insert(out.end(), first->second.begin(), first->second.end());
        ++from;
      }
      ahead_bytes_ -= first->second.size();
      ahead_.erase(first);
      if (out.size() - out_at >= max_bytes) return Read::Copied;
    }
    if (ahead_bytes_ > AHEAD_LIMIT) return gone();
    switch (pull(from)) {
      case Pull::More:
        continue;
      case Pull::Failed:
        return gone();
      case Pull::End:
        break;
    }
    // This segment has nothing more now. When a later one exists, this one was complete
    // before it began (the log writes a segment's last records before it starts the next), but
    // perhaps only after the read above: it is read to its end once more before moving on.
    auto newer = newer_segment();
    if (!newer) return out.size() > out_at ? Read::Copied : Read::Nothing;
    Pull last;
    while ((last = pull(from)) == Pull::More) {
    }
    if (last == Pull::Failed) return gone();
    if (!open_segment(*newer)) return gone();  // deleted: a save covered it
  }
}

}  // namespace kord::replication
