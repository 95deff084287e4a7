#include "framer.h"

#include <limits>

#include "libkor/decimal.h"

namespace korbench {

namespace {

constexpr FrameScan INCOMPLETE{FrameStatus::Incomplete, 0};

constexpr bool is_element_symbol(char c) {
  return c == '+' || c == ':' || c == '!' || c == '&' || c == '_';
}

}  // namespace

FrameScan ResponseFramer::finish(FrameStatus status) {
  const FrameScan scan{status, status == FrameStatus::Complete ? pos_ : 0};
  reset();
  return scan;
}

void ResponseFramer::open(char symbol) {
  symbol_ = symbol;
  number_ = 0;
  have_digit_ = false;
  step_ = Step::SizeLine;
}

// Digits are taken as they arrive, so a line cut by a read is never scanned twice. Only its LF
// ends it: "*00" may still become "*001\n", but "*\n" has reached its end with no number in it,
// and no later byte can change that.
ResponseFramer::Line ResponseFramer::read_size_line(std::string_view buf) {
  while (pos_ < buf.size()) {
    const char c = buf[pos_++];
    if (c == '\n') return have_digit_ ? Line::Done : Line::Bad;
    if (!libkor::append_digit(number_, c)) return Line::Bad;
    have_digit_ = true;
  }
  return Line::Pending;
}

// What the element (or the header) whose size line just ended asks for next. Complete when it
// was the packet's last element.
FrameStatus ResponseFramer::on_size_line() {
  const std::uint64_t n = number_;
  switch (symbol_) {
    case '*':
      if (n == 0) return FrameStatus::Malformed;
      pending_ = n;
      step_ = Step::Symbol;
      return FrameStatus::Incomplete;
    case '&':
    case '_':
      // The items follow as elements of their own; a flat array's items are strings, which the
      // element step accepts like any other.
      if (n > std::numeric_limits<std::uint64_t>::max() - pending_) return FrameStatus::Malformed;
      pending_ += n;
      step_ = Step::Symbol;
      return pending_ == 0 ? FrameStatus::Complete : FrameStatus::Incomplete;
    default:
      length_ = n;
      step_ = Step::Content;
      return FrameStatus::Incomplete;
  }
}

FrameScan ResponseFramer::scan(std::string_view buf) {
  for (;;) {
    switch (step_) {
      case Step::Header:
        if (pos_ == buf.size()) return INCOMPLETE;
        if (buf[pos_++] != '*') return finish(FrameStatus::Malformed);
        open('*');
        break;
      case Step::Symbol: {
        if (pos_ == buf.size()) return INCOMPLETE;
        const char c = buf[pos_++];
        if (!is_element_symbol(c)) return finish(FrameStatus::Malformed);
        --pending_;
        open(c);
        break;
      }
      case Step::SizeLine:
        switch (read_size_line(buf)) {
          case Line::Pending:
            return INCOMPLETE;
          case Line::Bad:
            return finish(FrameStatus::Malformed);
          case Line::Done:
            if (FrameStatus s = on_size_line(); s != FrameStatus::Incomplete) return finish(s);
            break;
        }
        break;
      case Step::Content:
        // Waiting for content costs nothing per read: its bytes are never looked at.
        if (length_ > buf.size() - pos_) return INCOMPLETE;
        pos_ += static_cast<std::size_t>(length_);
        step_ = Step::Terminator;
        break;
      case Step::Terminator:
        if (pos_ == buf.size()) return INCOMPLETE;
        if (buf[pos_++] != '\n') return finish(FrameStatus::Malformed);
        if (pending_ == 0) return finish(FrameStatus::Complete);
        step_ = Step::Symbol;
        break;
    }
  }
}

FrameScan scan_response(std::string_view buffer) { return ResponseFramer().scan(buffer); }

}  // namespace korbench
