/*
 * Parses command-line numbers through the client library's decimal parser and measures one
 * response packet without decoding it. scan_response moves a cursor over the buffer and keeps a
 * count of elements still due; the packet ends when that count reaches zero. The scan keeps no
 * state between calls, so after Incomplete the caller adds bytes and scans again from the start.
 */
#include "util.h"

#include <limits>

#include "korclient/decimal.h"

namespace korbench {

namespace {

// A cursor over the buffer; every read reports whether the bytes were there.
class Cursor {
 public:
  explicit Cursor(std::string_view buffer) : buf_(buffer) {}

  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ >= buf_.size(); }
  // Does no bounds check, so callers test at_end() first.
  char take() { return buf_[pos_++]; }

  // A size line: digits then LF.
  FrameStatus size_line(std::uint64_t& value) {
    value = 0;
    std::size_t digits = 0;
    for (;;) {
      if (at_end()) return FrameStatus::Incomplete;
      char c = take();
      if (c == '\n') return digits == 0 ? FrameStatus::Malformed : FrameStatus::Complete;
      if (c < '0' || c > '9') return FrameStatus::Malformed;
      auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying: at 1844674407370955161 a further digit 5 gives
      // exactly the 64-bit maximum and passes, while 6 is refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        return FrameStatus::Malformed;
      }
      value = value * 10 + digit;
      ++digits;
    }
  }

  // n content bytes, then the LF that ends them.
  FrameStatus content(std::uint64_t n) {
    // Compared by subtraction because pos_ + n could wrap for a huge n; pos_ never exceeds the
    // size, so the difference cannot.
    if (n > buf_.size() - pos_) return FrameStatus::Incomplete;
    pos_ += static_cast<std::size_t>(n);
    if (at_end()) return FrameStatus::Incomplete;
    return take() == '\n' ? FrameStatus::Complete : FrameStatus::Malformed;
  }

 private:
  std::string_view buf_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  return korclient::parse_decimal<std::uint16_t>(text);
}

std::optional<std::size_t> parse_usize(std::string_view text) {
  return korclient::parse_decimal<std::size_t>(text);
}

FrameScan scan_response(std::string_view buffer) {
  Cursor cur(buffer);
  auto fail = [](FrameStatus s) { return FrameScan{s, 0}; };
  if (cur.at_end()) return fail(FrameStatus::Incomplete);
  if (cur.take() != '*') return fail(FrameStatus::Malformed);
  std::uint64_t pending = 0;
  if (FrameStatus s = cur.size_line(pending); s != FrameStatus::Complete) return fail(s);
  if (pending == 0) return fail(FrameStatus::Malformed);
  while (pending > 0) {
    if (cur.at_end()) return fail(FrameStatus::Incomplete);
    char symbol = cur.take();
    // The element is counted off before its children are added: "*1", then "&2", then two strings
    // takes pending from 1 to 0, to 2, to 1, to 0.
    --pending;
    std::uint64_t n = 0;
    if (FrameStatus s = cur.size_line(n); s != FrameStatus::Complete) return fail(s);
    FrameStatus s = FrameStatus::Complete;
    switch (symbol) {
      case '+':
      case ':':
      case '!':
        s = cur.content(n);
        break;
      case '&':
      case '_':
        // The items follow as elements of their own; a flat array's items are strings, which
        // the element loop accepts like any other.
        if (n > std::numeric_limits<std::uint64_t>::max() - pending) {
          return fail(FrameStatus::Malformed);
        }
        pending += n;
        break;
      default:
        return fail(FrameStatus::Malformed);
    }
    if (s != FrameStatus::Complete) return fail(s);
  }
  return {FrameStatus::Complete, cur.position()};
}

}  // namespace korbench
