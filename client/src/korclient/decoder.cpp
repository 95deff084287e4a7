#include "korclient/decoder.h"

#include <algorithm>
#include <utility>

#include "libkor/decimal.h"
#include "libkor/utf8.h"

namespace korclient {

// Folds the shared reader's refusals into BadNumber, so a stray letter ("3x") and an overflow
// ("18446744073709551616") look the same to callers.
std::expected<std::uint64_t, DecodeError> parse_decimal(std::string_view digits) {
  if (auto value = libkor::parse_digits<std::uint64_t>(digits)) return *value;
  return std::unexpected(DecodeError::BadNumber);
}

namespace {

constexpr std::unexpected<DecodeError> incomplete() {
  return std::unexpected(DecodeError::Incomplete);
}

}  // namespace

void ResponseDecoder::reset() {
  single_.reset();
  elements_.clear();
  open_.clear();
  restart();
}

void ResponseDecoder::restart() {
  switch (start_) {
    case Start::Packet:
      step_ = Step::Header;
      break;
    case Start::Element:
      step_ = Step::Symbol;
      break;
    case Start::StringBody:
      open('+');
      break;
  }
  pos_ = 0;
  length_ = 0;
  // Only a packet announces its count; the other starts decode exactly one element.
  count_ = top_left_ = start_ == Start::Packet ? 0 : 1;
}

std::unexpected<DecodeError> ResponseDecoder::fail(DecodeError error) {
  reset();
  return std::unexpected(error);
}

void ResponseDecoder::open(char symbol) {
  symbol_ = symbol;
  number_ = 0;
  have_digit_ = false;
  step_ = Step::SizeLine;
}

ResponseDecoder::Step ResponseDecoder::next_element_step() const {
  return !open_.empty() && open_.back().flat ? Step::ItemSymbol : Step::Symbol;
}

// Digits are taken as they arrive, so a line cut by a read is never scanned twice. Only its LF
// ends it: "*00" may still become "*001\n". A line that reaches its LF with no digit ("+\n")
// is a bad number: no later byte could make it one, so waiting for more would wait forever.
ResponseDecoder::Line ResponseDecoder::read_size_line() {
  while (pos_ < buf_.size()) {
    const char c = buf_[pos_++];
    if (c == '\n') return have_digit_ ? Line::Done : Line::Bad;
    if (!libkor::append_digit(number_, c)) return Line::Bad;
    have_digit_ = true;
  }
  return Line::Pending;
}

std::expected<bool, DecodeError> ResponseDecoder::on_size_line() {
  switch (read_size_line()) {
    case Line::Done:
      break;
    case Line::Pending:
      return incomplete();
    case Line::Bad:
      return fail(DecodeError::BadNumber);
  }
  const std::uint64_t n = number_;
  // Every element takes at least one byte, so the bytes present bound a sane reservation.
  const auto reservation = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining()));
  switch (symbol_) {
    case '*':
      if (n == 0) return fail(DecodeError::EmptyResponse);
      count_ = top_left_ = n;
      if (n > 1) elements_.reserve(reservation);
      step_ = Step::Symbol;
      return false;
    case '&':
    case '_': {
      const bool flat = symbol_ == '_';
      if (n == 0) {
        const bool done = flat ? finish(Element(FlatArray{})) : finish(Element(Array{}));
        step_ = next_element_step();
        return done;
      }
      Frame& frame = open_.emplace_back(Frame{n, flat, {}, {}});
      if (flat) {
        frame.texts.reserve(reservation);
      } else {
        frame.items.reserve(reservation);
      }
      step_ = flat ? Step::ItemSymbol : Step::Symbol;
      return false;
    }
    default:
      // An integer of no digits is never accepted, whatever follows.
      if (symbol_ == ':' && n == 0) {
        step_ = Step::Stuck;
        return incomplete();
      }
      length_ = n;
      step_ = Step::Content;
      return false;
  }
}

std::expected<bool, DecodeError> ResponseDecoder::on_content() {
  // Waiting for content costs nothing per read: its length is known, its bytes are not looked
  // at until all of them are in.
  if (length_ > remaining()) return incomplete();
  const auto n = static_cast<std::size_t>(length_);
  const std::string_view content = buf_.substr(pos_, n);
  std::uint64_t value = 0;
  if (symbol_ == ':') {
    auto digits = libkor::parse_digits<std::uint64_t>(content);
    if (!digits) return fail(DecodeError::BadNumber);
    value = *digits;
  }
  if (n == remaining()) return incomplete();
  if (buf_[pos_ + n] != '\n') return fail(DecodeError::BadFraming);
  pos_ += n + 1;
  bool done = false;
  switch (symbol_) {
    case ':':
      done = finish(Element(value));
      break;
    case '!':
      done = finish(Element(RespCode::from_text(libkor::decode_utf8_lossy(content))));
      break;
    default:
      done = finish_text(libkor::decode_utf8_lossy(content));
      break;
  }
  step_ = next_element_step();
  return done;
}

std::expected<void, DecodeError> ResponseDecoder::on_symbol(char symbol) {
  switch (symbol) {
    case '&':
      // Nesting is kept in open_, not on the stack, but a bound still keeps a hostile peer from
      // making the client hold arbitrarily many open arrays.
      if (open_.size() >= MAX_NESTING) return fail(DecodeError::TooDeep);
      [[fallthrough]];
    case '+':
    case ':':
    case '!':
    case '_':
      open(symbol);
      return {};
    default:
      return fail(DecodeError::UnknownType);
  }
}

// Hands a finished element to the array it belongs in, closing every array it completes.
// True when it was the packet's last element.
bool ResponseDecoder::finish(Element element) {
  while (!open_.empty()) {
    Frame& frame = open_.back();
    frame.items.push_back(std::move(element));
    if (--frame.left > 0) return false;
    Element whole(std::move(frame.items));
    open_.pop_back();
    element = std::move(whole);
  }
  if (count_ == 1) {
    single_.emplace(std::move(element));
  } else {
    elements_.push_back(std::move(element));
  }
  return --top_left_ == 0;
}

// A string is a flat array's item when the innermost open list is a flat array: flat arrays
// hold nothing else, and arrays never open inside them.
bool ResponseDecoder::finish_text(std::string text) {
  if (open_.empty() || !open_.back().flat) return finish(Element(std::move(text)));
  Frame& frame = open_.back();
  frame.texts.push_back(std::move(text));
  if (--frame.left > 0) return false;
  Element whole(std::move(frame.texts));
  open_.pop_back();
  return finish(std::move(whole));
}

std::expected<Decoded, DecodeError> ResponseDecoder::complete() {
  if (start_ == Start::Packet && pos_ < buf_.size() && buf_[pos_] != '*') {
    return fail(DecodeError::BadFraming);
  }
  RawResponse response = count_ == 1 ? RawResponse(Single{std::move(*single_)})
                                     : RawResponse(Pipelined{std::move(elements_)});
  const std::size_t consumed = pos_;
  // Every list was closed and handed on; only the packet's own holders are left to empty.
  single_.reset();
  elements_.clear();
  restart();
  return Decoded{std::move(response), consumed};
}

std::expected<Decoded, DecodeError> ResponseDecoder::decode(std::string_view buffer) {
  buf_ = buffer;
  if (step_ == Step::Header) {
    if (buf_.size() < 3) return incomplete();
    if (buf_[0] != '*') return fail(DecodeError::BadFraming);
    pos_ = 1;
    open('*');
  }
  for (;;) {
    std::expected<bool, DecodeError> done = false;
    switch (step_) {
      case Step::Header:
      case Step::Stuck:
        return incomplete();
      case Step::SizeLine:
        done = on_size_line();
        break;
      case Step::Content:
        done = on_content();
        break;
      case Step::Symbol:
        if (pos_ == buf_.size()) return incomplete();
        if (auto opened = on_symbol(buf_[pos_++]); !opened) return std::unexpected(opened.error());
        break;
      case Step::ItemSymbol:
        if (pos_ == buf_.size()) return incomplete();
        if (buf_[pos_++] != '+') return fail(DecodeError::UnknownType);
        open('+');
        break;
    }
    if (!done) return std::unexpected(done.error());
    if (*done) return complete();
  }
}

std::expected<Decoded, DecodeError> Parser::parse() const { return ResponseDecoder().decode(buf_); }

std::expected<Element, DecodeError> Parser::next(ResponseDecoder::Start start) {
  ResponseDecoder decoder(start);
  auto decoded = decoder.decode(buf_.substr(cursor_));
  if (!decoded) return std::unexpected(decoded.error());
  cursor_ += decoded->consumed;
  return std::move(std::get<Single>(decoded->response).element);
}

std::expected<Element, DecodeError> Parser::parse_next_element() {
  return next(ResponseDecoder::Start::Element);
}

std::expected<std::string, DecodeError> Parser::parse_next_string() {
  auto element = next(ResponseDecoder::Start::StringBody);
  if (!element) return std::unexpected(element.error());
  return std::get<std::string>(std::move(element->value));
}

}  // namespace korclient
