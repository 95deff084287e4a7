#pragma once
// The response decoder: turns the bytes of one response packet into a RawResponse.
//
// It works in place over a borrowed buffer, never writes to it, copies only decoded texts and
// reports every failure as a DecodeError value. List reservations are capped by the bytes that
// are actually present, so an absurd announced count cannot exhaust memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "korclient/element.h"
#include "korclient/response.h"

namespace korclient {

struct Decoded {
  RawResponse response;
  std::size_t consumed;  // bytes the packet occupied, counted from the buffer's first byte
};

class Parser {
 public:
  // `buffer` must outlive the Parser; one Parser serves one parse() call.
  explicit Parser(std::string_view buffer) : buf_(buffer) {}

  // Decodes the packet that starts at the buffer's first byte. Bytes after it are allowed only
  // when the first of them is '*' (the start of the next packet); they are not consumed.
  std::expected<Decoded, DecodeError> parse();

  // One element at the cursor, any type.
  std::expected<Element, DecodeError> parse_next_element();
  // One string body at the cursor (after its '+'): size line, content, LF.
  std::expected<std::string, DecodeError> parse_next_string();

 private:
  std::expected<std::uint64_t, DecodeError> read_size_line();
  std::expected<std::string_view, DecodeError> read_content(std::uint64_t n);
  std::expected<void, DecodeError> expect_terminator();
  std::expected<RawResponse, DecodeError> decode_elements(std::uint64_t count);
  std::expected<Element, DecodeError> parse_element_at_depth(std::size_t depth);
  std::expected<Element, DecodeError> parse_array(std::size_t depth);
  std::expected<Element, DecodeError> parse_flat_array();
  std::expected<Element, DecodeError> parse_unsigned();
  std::expected<Element, DecodeError> parse_resp_code();
  std::size_t remaining() const { return buf_.size() - cursor_; }

  std::string_view buf_;
  std::size_t cursor_ = 0;
};

// Digits only, accumulated with overflow checks. An empty text is BadNumber here; callers that
// treat an empty line as Incomplete check that first.
std::expected<std::uint64_t, DecodeError> parse_decimal(std::string_view digits);

}  // namespace korclient
