#pragma once
// The response decoder: turns the bytes of one response packet into a RawResponse.
//
// It works in place over a borrowed buffer, never writes to it, copies only decoded texts and
// reports every failure as a DecodeError value. List reservations are capped by the bytes that
// are actually present, so an absurd announced count cannot exhaust memory.
//
// ResponseDecoder keeps its place between calls: a packet that arrives in many pieces is read
// once, not again from its first byte after every piece, so its cost stays linear in its size.
// Its verdict on a buffer is always the one a fresh decoder gives on the same bytes. Parser is
// the one-shot form over a whole buffer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korclient/element.h"
#include "korclient/response.h"

namespace korclient {

struct Decoded {
  RawResponse response;
  std::size_t consumed;  // bytes the packet occupied, counted from the buffer's first byte
};

class ResponseDecoder {
 public:
  // What the bytes at the buffer's start are.
  enum class Start : std::uint8_t {
    Packet,      // a whole packet, header first
    Element,     // one element, nothing after it checked
    StringBody,  // one string element after its '+': size line, content, LF
  };

  explicit ResponseDecoder(Start start = Start::Packet) : start_(start) { restart(); }

  // Decodes on from where the last call stopped. Between calls the buffer must hold the bytes
  // it held before, in place at its start, possibly followed by more. A Packet is followed by
  // nothing or by '*' (the start of the next packet, which is not consumed).
  //
  // Incomplete keeps the place: call again once more bytes are in. Any other result, value or
  // error, starts the decoder over for the next packet at byte 0 of the next buffer.
  std::expected<Decoded, DecodeError> decode(std::string_view buffer);

  // Starts over at once; needed when the buffer's bytes were dropped or moved.
  void reset();

 private:
  // What the next bytes must be.
  enum class Step : std::uint8_t {
    Header,      // the packet's '*'
    Symbol,      // an element's type symbol
    ItemSymbol,  // the '+' of a flat array's item
    SizeLine,    // the size line after `symbol_`
    Content,     // the `length_` content bytes after the size line, then LF
    Stuck,       // an integer of no digits: no later byte completes it
  };

  // An array or flat array still short of items.
  struct Frame {
    std::uint64_t left;
    bool flat;
    Array items;      // array items
    FlatArray texts;  // flat-array items
  };

  enum class Line : std::uint8_t { Done, Pending, Bad };
  void restart();
  Line read_size_line();
  std::expected<bool, DecodeError> on_size_line();
  std::expected<bool, DecodeError> on_content();
  std::expected<void, DecodeError> on_symbol(char symbol);
  bool finish(Element element);
  bool finish_text(std::string text);
  void open(char symbol);
  Step next_element_step() const;
  std::expected<Decoded, DecodeError> complete();
  std::unexpected<DecodeError> fail(DecodeError error);
  std::size_t remaining() const { return buf_.size() - pos_; }

  Start start_;
  Step step_ = Step::Header;
  std::string_view buf_;
  std::size_t pos_ = 0;
  char symbol_ = 0;             // the element whose size line or content is being read
  std::uint64_t number_ = 0;    // the size line so far
  bool have_digit_ = false;     // whether the size line has a digit yet
  std::uint64_t length_ = 0;    // content bytes of the element being read
  std::uint64_t count_ = 0;     // elements the packet announced
  std::uint64_t top_left_ = 0;  // elements of the packet still to come
  std::optional<Element> single_;
  std::vector<Element> elements_;  // a packet of more than one element
  std::vector<Frame> open_;        // innermost last
};

class Parser {
 public:
  // `buffer` must outlive the Parser.
  explicit Parser(std::string_view buffer) : buf_(buffer) {}

  // Decodes the packet that starts at the buffer's first byte. Bytes after it are allowed only
  // when the first of them is '*' (the start of the next packet); they are not consumed.
  std::expected<Decoded, DecodeError> parse() const;

  // One element at the cursor, any type; the cursor moves past it.
  std::expected<Element, DecodeError> parse_next_element();
  // One string body at the cursor (after its '+'): size line, content, LF.
  std::expected<std::string, DecodeError> parse_next_string();

 private:
  std::expected<Element, DecodeError> next(ResponseDecoder::Start start);

  std::string_view buf_;
  std::size_t cursor_ = 0;
};

// Digits only, accumulated with overflow checks. An empty text is BadNumber, like a size line
// that reaches its LF with no digits.
std::expected<std::uint64_t, DecodeError> parse_decimal(std::string_view digits);

}  // namespace korclient
