#pragma once
// Finding where one response packet ends in a receive buffer, without decoding it.
//
// The framer walks the framing of one packet (header, then every element, arrays included) and
// nothing more: element contents are skipped by their announced lengths, never scanned or
// copied, and nesting is followed with a counter, not recursion, so no answer can exhaust the
// stack. It keeps its place between calls: an answer that arrives in many pieces is walked once,
// not again from its first byte after every piece, so its cost stays linear in its size.
//
// It does not check what the client library's decoder checks beyond the framing (a flat array's
// items being strings, an integer's digits), so a packet the decoder reads whole is always one
// complete frame of the same length, while some frames the decoder would refuse are complete.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korbench {

// How far the framing of one response packet at the start of a buffer has got.
enum class FrameStatus { Complete, Incomplete, Malformed };

struct FrameScan {
  FrameStatus status;
  std::size_t length;  // bytes of the packet when Complete, else 0
};

// Owned by one reader; not thread-safe. Holds no pointer into the buffer between calls, only
// offsets, so the buffer may be moved or reallocated between them.
class ResponseFramer {
 public:
  // Frames on from where the last call stopped. Between calls the buffer must hold the bytes it
  // held before, at its start, possibly followed by more.
  //
  // Incomplete keeps the place: call again once more bytes are in. Complete and Malformed start
  // the framer over, for the next packet at byte 0 of the next buffer.
  FrameScan scan(std::string_view buffer);

  // Starts over at once; needed when the buffer's bytes were dropped or moved within it.
  void reset() { *this = ResponseFramer(); }

 private:
  // What the next bytes must be.
  enum class Step : std::uint8_t {
    Header,      // the packet's '*'
    Symbol,      // an element's type symbol
    SizeLine,    // the size line after `symbol_`
    Content,     // the `length_` content bytes after the size line
    Terminator,  // the LF after the content
  };

  enum class Line : std::uint8_t { Done, Pending, Bad };
  void open(char symbol);
  Line read_size_line(std::string_view buf);
  FrameStatus on_size_line();
  FrameScan finish(FrameStatus status);

  Step step_ = Step::Header;
  std::size_t pos_ = 0;
  char symbol_ = 0;            // the element whose size line is being read
  std::uint64_t number_ = 0;   // the size line so far
  bool have_digit_ = false;    // whether the size line has a digit yet
  std::uint64_t length_ = 0;   // content bytes of the element being read
  std::uint64_t pending_ = 0;  // elements still to come, array items included
};

// Frames the packet at the start of `buffer` in one call, as a fresh framer does.
FrameScan scan_response(std::string_view buffer);

}  // namespace korbench
