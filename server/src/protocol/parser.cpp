#include "protocol/parser.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "libkor/utf8.h"

namespace kord::protocol {
namespace {

constexpr char LF = '\n';

// The smallest encodings an announced item can take: an element "&0\n" or "_0\n" is 3 bytes,
// a flat-array item "+0\n\n" 4. A list never needs more slots than the remaining bytes could
// fill at that rate.
constexpr std::size_t MIN_ELEMENT_BYTES = 3;
constexpr std::size_t MIN_STRING_BYTES = 4;
// Nested lists are reserved while their parents are still open, so the per-list bound alone
// would let each nesting level reserve the whole remaining buffer again; past this many slots a
// list grows as its items actually arrive.
constexpr std::size_t RESERVE_CAP = 1024;

template <typename T>
using Result = std::expected<T, ParseFailure>;

std::unexpected<ParseFailure> fail(ParseFailure kind) { return std::unexpected(kind); }

template <typename T>
Result<Element> wrap(Result<T>&& item) {
  if (!item) return fail(item.error());
  // Built in place inside the result: gcc 12 under the sanitizers warns about a temporary
  // variant that is never really read uninitialised when an Element is returned by value.
  Result<Element> element(std::in_place);
  element->value.template emplace<T>(std::move(*item));
  return element;
}

// value * 10 + digit, refusing a non-digit or a value beyond 64 bits.
bool push_digit(std::uint64_t& value, char c) {
  if (c < '0' || c > '9') return false;
  std::uint64_t next;
  if (__builtin_mul_overflow(value, std::uint64_t{10}, &next)) return false;
  if (__builtin_add_overflow(next, static_cast<std::uint64_t>(c - '0'), &next)) return false;
  value = next;
  return true;
}

// The reading state of one parse call over a borrowed buffer.
class Parser {
 public:
  explicit Parser(std::span<const char> buffer) : buffer_(buffer) {}

  Result<Parsed> parse_packet();

 private:
  std::size_t remaining() const { return buffer_.size() - cursor_; }
  bool at_end() const { return cursor_ == buffer_.size(); }

  std::size_t reservation(std::uint64_t count, std::size_t min_item_bytes) const {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>({count, remaining() / min_item_bytes, RESERVE_CAP}));
  }

  Result<std::uint64_t> read_size_line();
  Result<std::string_view> read_content(std::uint64_t n);
  Result<void> expect_terminator();

  Result<Element> parse_next_element(std::size_t depth);
  Result<std::string> parse_next_string();
  Result<std::uint64_t> parse_unsigned_int();
  Result<Array> parse_array(std::size_t depth);
  Result<FlatArray> parse_flat_array();

  std::span<const char> buffer_;
  std::size_t cursor_ = 0;
};

// A size line is digits up to an LF. Without its LF the line is not finished, even when the
// digits so far would already make sense: "_0" may still become "_05\n" (leading zeros are
// allowed), and taking it early would leave the rest of the packet to be misread as the next
// one. A non-digit or an overflow is visible at once, so it is reported at once.
Result<std::uint64_t> Parser::read_size_line() {
  const std::size_t start = cursor_;
  std::uint64_t value = 0;
  for (std::size_t i = start; i < buffer_.size(); ++i) {
    const char c = buffer_[i];
    if (c == LF) {
      // A symbol directly followed by LF can never be completed by later bytes: waiting for
      // them would stall the connection, so it is refused as malformed.
      if (i == start) return fail(ParseFailure::BadFraming);
      cursor_ = i + 1;
      return value;
    }
    if (!push_digit(value, c)) return fail(ParseFailure::BadNumber);
  }
  return fail(ParseFailure::Incomplete);
}

Result<std::string_view> Parser::read_content(std::uint64_t n) {
  if (n > remaining()) return fail(ParseFailure::Incomplete);
  const std::string_view content(buffer_.data() + cursor_, static_cast<std::size_t>(n));
  cursor_ += content.size();
  return content;
}

Result<void> Parser::expect_terminator() {
  if (at_end()) return fail(ParseFailure::Incomplete);
  if (buffer_[cursor_] != LF) return fail(ParseFailure::BadFraming);
  ++cursor_;
  return {};
}

Result<Element> Parser::parse_next_element(std::size_t depth) {
  if (at_end()) return fail(ParseFailure::Incomplete);
  const char symbol = buffer_[cursor_++];
  switch (symbol) {
    case '+':
      return wrap(parse_next_string());
    case ':':
      return wrap(parse_unsigned_int());
    case '&':
      return wrap(parse_array(depth + 1));
    case '_':
      return wrap(parse_flat_array());
    default:
      return fail(ParseFailure::UnknownType);
  }
}

Result<std::string> Parser::parse_next_string() {
  const auto length = read_size_line();
  if (!length) return fail(length.error());
  const auto content = read_content(*length);
  if (!content) return fail(content.error());
  // The terminator is checked before decoding (the outcome is the same either way), so a
  // malformed string costs no allocation.
  if (auto end = expect_terminator(); !end) return fail(end.error());
  return libkor::decode_utf8_lossy(*content);
}

Result<std::uint64_t> Parser::parse_unsigned_int() {
  const auto digits = read_size_line();
  if (!digits) return fail(digits.error());
  const auto content = read_content(*digits);
  if (!content) return fail(content.error());
  if (content->empty()) return fail(ParseFailure::Incomplete);
  std::uint64_t value = 0;
  for (const char c : *content) {
    if (!push_digit(value, c)) return fail(ParseFailure::BadNumber);
  }
  if (auto end = expect_terminator(); !end) return fail(end.error());
  return value;
}

Result<Array> Parser::parse_array(std::size_t depth) {
  if (depth > MAX_NESTING) return fail(ParseFailure::BadFraming);
  const auto count = read_size_line();
  if (!count) return fail(count.error());
  Array items;
  items.reserve(reservation(*count, MIN_ELEMENT_BYTES));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto item = parse_next_element(depth);
    if (!item) return fail(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

Result<FlatArray> Parser::parse_flat_array() {
  const auto count = read_size_line();
  if (!count) return fail(count.error());
  FlatArray items;
  items.reserve(reservation(*count, MIN_STRING_BYTES));
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (at_end()) return fail(ParseFailure::Incomplete);
    if (buffer_[cursor_++] != '+') return fail(ParseFailure::UnknownType);
    auto text = parse_next_string();
    if (!text) return fail(text.error());
    items.push_back(std::move(*text));
  }
  return items;
}

Result<Parsed> Parser::parse_packet() {
  if (buffer_.size() < 3) return fail(ParseFailure::Incomplete);
  if (buffer_[0] != '*') return fail(ParseFailure::BadFraming);  // also a leading LF
  if (buffer_[1] == LF) return fail(ParseFailure::Incomplete);   // the header line is only '*'
  cursor_ = 1;
  const auto count = read_size_line();
  if (!count) return fail(count.error());
  if (*count == 0) return fail(ParseFailure::EmptyPacket);

  Query query;
  if (*count == 1) {
    auto element = parse_next_element(0);
    if (!element) return fail(element.error());
    query = Single{std::move(*element)};
  } else {
    Pipelined batch;
    batch.elements.reserve(reservation(*count, MIN_ELEMENT_BYTES));
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto element = parse_next_element(0);
      if (!element) return fail(element.error());
      batch.elements.push_back(std::move(*element));
    }
    query = std::move(batch);
  }

  if (!at_end() && buffer_[cursor_] != '*') return fail(ParseFailure::BadFraming);
  return Parsed{std::move(query), cursor_};
}

}  // namespace

std::expected<Parsed, ParseFailure> parse(std::span<const char> buffer) {
  return Parser(buffer).parse_packet();
}

}  // namespace kord::protocol
