/*
 * Reads one packet with a single cursor that moves forward through the borrowed buffer. parse()
 * checks the '*' header, decode_elements() chooses between one element and several, and the first
 * byte of an element picks the method that reads its body. Strings, integers and codes are read by
 * read_size_line(), read_content() and expect_terminator() in that order, each starting where the
 * one before stopped. An error passes unchanged up to the caller and leaves the cursor in
 * mid-packet, so after Incomplete the packet has to be decoded again from its first byte.
 */
#include "korclient/decoder.h"

#include <algorithm>

#include "libkor/decimal.h"
#include "libkor/utf8.h"

namespace korclient {

// Folds the shared reader's refusals into BadNumber, so a stray letter ("3x") and an overflow
// ("18446744073709551616") look the same to callers.
std::expected<std::uint64_t, DecodeError> parse_decimal(std::string_view digits) {
  if (auto value = libkor::parse_digits<std::uint64_t>(digits)) return *value;
  return std::unexpected(DecodeError::BadNumber);
}

// Reads a count or length and leaves the cursor just past its LF: with the cursor on the 5 of
// "5\nhello\n" it returns 5 and stops on the h. When the type byte is the last one present, the
// line is empty and must be Incomplete; parse_decimal() would make it BadNumber.
std::expected<std::uint64_t, DecodeError> Parser::read_size_line() {
  const std::size_t lf = buf_.find('\n', cursor_);
  const std::size_t end = lf == std::string_view::npos ? buf_.size() : lf;
  const std::string_view line = buf_.substr(cursor_, end - cursor_);
  cursor_ = lf == std::string_view::npos ? buf_.size() : lf + 1;
  if (line.empty()) return std::unexpected(DecodeError::Incomplete);
  auto value = parse_decimal(line);
  // A bad number is reported as soon as it is seen. A good one whose LF has not arrived yet is
  // incomplete: taking "&0" at the end of the buffer as a whole empty array would leave its LF
  // behind to break the next packet.
  if (value && lf == std::string_view::npos) return std::unexpected(DecodeError::Incomplete);
  return value;
}

std::expected<std::string_view, DecodeError> Parser::read_content(std::uint64_t n) {
  // Comparing with remaining(), rather than adding n to the cursor, keeps a length such as
  // 18446744073709551615 from wrapping round and passing.
  if (n > remaining()) return std::unexpected(DecodeError::Incomplete);
  const std::string_view content = buf_.substr(cursor_, n);
  cursor_ += n;
  return content;
}

// Separates an LF that has yet to arrive (Incomplete, worth another try) from a wrong byte
// (BadFraming), which further input cannot mend.
std::expected<void, DecodeError> Parser::expect_terminator() {
  if (cursor_ == buf_.size()) return std::unexpected(DecodeError::Incomplete);
  if (buf_[cursor_] != '\n') return std::unexpected(DecodeError::BadFraming);
  ++cursor_;
  return {};
}

std::expected<std::string, DecodeError> Parser::parse_next_string() {
  auto n = read_size_line();
  if (!n) return std::unexpected(n.error());
  auto content = read_content(*n);
  if (!content) return std::unexpected(content.error());
  // The text is decoded and copied only once its LF is seen, so a partial string costs no copy on
  // each retry.
  if (auto end = expect_terminator(); !end) return std::unexpected(end.error());
  return libkor::decode_utf8_lossy(*content);
}

std::expected<Element, DecodeError> Parser::parse_unsigned() {
  auto n = read_size_line();
  if (!n) return std::unexpected(n.error());
  auto content = read_content(*n);
  if (!content) return std::unexpected(content.error());
  if (*n == 0) return std::unexpected(DecodeError::Incomplete);
  // Digits are checked before the terminator, so ":2\n4a" is BadNumber at once instead of waiting
  // for an LF.
  auto value = parse_decimal(*content);
  if (!value) return std::unexpected(value.error());
  if (auto end = expect_terminator(); !end) return std::unexpected(end.error());
  return Element(*value);
}

// The content need not be a number: from_text() takes whatever text arrives, so BadNumber can come
// only from the length line.
std::expected<Element, DecodeError> Parser::parse_resp_code() {
  auto n = read_size_line();
  if (!n) return std::unexpected(n.error());
  auto content = read_content(*n);
  if (!content) return std::unexpected(content.error());
  if (auto end = expect_terminator(); !end) return std::unexpected(end.error());
  return Element(RespCode::from_text(libkor::decode_utf8_lossy(*content)));
}

// The outermost array has depth 0, so MAX_NESTING arrays may sit inside one another and the next
// is refused before its count is read. This bounds the recursion through parse_element_at_depth(),
// which input could otherwise drive until the stack ran out.
std::expected<Element, DecodeError> Parser::parse_array(std::size_t depth) {
  if (depth >= MAX_NESTING) return std::unexpected(DecodeError::TooDeep);
  auto count = read_size_line();
  if (!count) return std::unexpected(count.error());
  Array items;
  // Every element takes at least one byte, so the bytes present bound a sane reservation.
  items.reserve(std::min<std::uint64_t>(*count, remaining()));
  // A huge count needs no limit of its own: each pass uses up at least a type byte, so the loop
  // ends with Incomplete once the buffer is used up.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto item = parse_element_at_depth(depth + 1);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return Element(std::move(items));
}

// Items must be strings, each with its own '+', so there is no recursion and no depth to pass. No
// LF follows the last item beyond the one that ends its text.
std::expected<Element, DecodeError> Parser::parse_flat_array() {
  auto count = read_size_line();
  if (!count) return std::unexpected(count.error());
  FlatArray items;
  items.reserve(std::min<std::uint64_t>(*count, remaining()));
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (cursor_ == buf_.size()) return std::unexpected(DecodeError::Incomplete);
    if (buf_[cursor_++] != '+') return std::unexpected(DecodeError::UnknownType);
    auto text = parse_next_string();
    if (!text) return std::unexpected(text.error());
    items.push_back(std::move(*text));
  }
  return Element(std::move(items));
}

std::expected<Element, DecodeError> Parser::parse_element_at_depth(std::size_t depth) {
  if (cursor_ == buf_.size()) return std::unexpected(DecodeError::Incomplete);
  // The type byte is consumed here, so the body methods start at the size line. Only '&' needs the
  // depth, since the other types hold no elements.
  switch (buf_[cursor_++]) {
    case '+': {
      auto text = parse_next_string();
      if (!text) return std::unexpected(text.error());
      return Element(std::move(*text));
    }
    case ':':
      return parse_unsigned();
    case '!':
      return parse_resp_code();
    case '&':
      return parse_array(depth);
    case '_':
      return parse_flat_array();
    default:
      return std::unexpected(DecodeError::UnknownType);
  }
}

std::expected<Element, DecodeError> Parser::parse_next_element() {
  return parse_element_at_depth(0);
}

// Expects a count of at least 1, as parse() has already refused 0. Exactly one element gives
// Single; two or more give Pipelined.
std::expected<RawResponse, DecodeError> Parser::decode_elements(std::uint64_t count) {
  if (count == 1) {
    auto element = parse_next_element();
    if (!element) return std::unexpected(element.error());
    return Single{std::move(*element)};
  }
  std::vector<Element> elements;
  elements.reserve(std::min<std::uint64_t>(count, remaining()));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto element = parse_next_element();
    if (!element) return std::unexpected(element.error());
    elements.push_back(std::move(*element));
  }
  return Pipelined{std::move(elements)};
}

std::expected<Decoded, DecodeError> Parser::parse() {
  cursor_ = 0;
  // The shortest header, "*1\n", has three bytes; until then even a wrong first byte is reported
  // as Incomplete.
  if (buf_.size() < 3) return std::unexpected(DecodeError::Incomplete);
  const std::size_t lf = buf_.find('\n');
  const std::string_view header = buf_.substr(0, lf == std::string_view::npos ? buf_.size() : lf);
  if (header.empty() || header.front() != '*') return std::unexpected(DecodeError::BadFraming);
  // A lone '*' has no digits yet, so it is answered here before parse_decimal() can turn the empty
  // text into BadNumber.
  if (header.size() == 1) return std::unexpected(DecodeError::Incomplete);
  auto count = parse_decimal(header.substr(1));
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return std::unexpected(DecodeError::EmptyResponse);
  // Without an LF the cursor goes to the end, so a header cut short as "*12" comes out as
  // Incomplete when the first element is sought, even though 12 is a valid count so far.
  cursor_ = lf == std::string_view::npos ? buf_.size() : lf + 1;

  auto response = decode_elements(*count);
  if (!response) return std::unexpected(response.error());
  // Checking the next packet's first byte catches a wrong length or count here, before the
  // misplaced bytes are taken for a new packet.
  if (cursor_ < buf_.size() && buf_[cursor_] != '*') {
    return std::unexpected(DecodeError::BadFraming);
  }
  return Decoded{std::move(*response), cursor_};
}

}  // namespace korclient
