#pragma once
// What decoding a response packet yields, and what a query hands back to the application.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "korclient/element.h"

namespace korclient {

// A packet that held exactly one element.
struct Single {
  Element element;
  friend bool operator==(const Single&, const Single&) = default;
};

// A packet that held more than one element, in order. No client operation runs such packets.
struct Pipelined {
  std::vector<Element> elements;
  friend bool operator==(const Pipelined&, const Pipelined&) = default;
};

using RawResponse = std::variant<Single, Pipelined>;

// Why a buffer did not decode to a packet.
enum class DecodeError : std::uint8_t {
  Incomplete,     // the buffer ends before the packet does: read more, then decode on
  BadFraming,     // a marker or LF byte is something else: the buffered bytes are discarded
  EmptyResponse,  // the header announced zero elements: the buffered bytes are discarded
  BadNumber,      // a length, count or integer is not all digits or overflows 64 bits
  UnknownType,    // an unknown type symbol, or a non-string item inside a flat array
  TooDeep,        // arrays nested deeper than MAX_NESTING: the buffered bytes are discarded
};

// Arrays nested deeper than this are refused rather than decoded recursively, so that a hostile
// peer cannot exhaust the client's stack.
inline constexpr std::size_t MAX_NESTING = 512;

// The message a caller has for a pipelined response, which is reported as InvalidResponse.
inline constexpr std::string_view PIPELINED_NOT_SUPPORTED =
    "Pipelined queries aren't implemented yet";

class Response {
 public:
  enum class Kind : std::uint8_t { InvalidResponse, Item, ParseError, UnsupportedDataType };

  static Response item(Element element) { return Response(Kind::Item, std::move(element)); }
  // `detail`, when given, says more about an InvalidResponse (PIPELINED_NOT_SUPPORTED).
  static Response invalid(std::string_view detail = {}) {
    Response r(Kind::InvalidResponse, std::nullopt);
    r.detail_ = detail;
    return r;
  }
  static Response parse_error() { return Response(Kind::ParseError, std::nullopt); }
  static Response unsupported_data_type() {
    return Response(Kind::UnsupportedDataType, std::nullopt);
  }

  Kind kind() const { return kind_; }
  // Precondition: kind() == Kind::Item.
  const Element& element() const& { return *element_; }
  Element&& element() && { return std::move(*element_); }
  // Empty unless the response is an InvalidResponse with a known reason.
  std::string_view detail() const { return detail_; }

  friend bool operator==(const Response& a, const Response& b) {
    return a.kind_ == b.kind_ && a.element_ == b.element_;
  }

 private:
  Response(Kind kind, std::optional<Element> element) : kind_(kind), element_(std::move(element)) {}

  Kind kind_;
  std::optional<Element> element_;
  std::string_view detail_;  // always a static text
};

// The variant's name ("InvalidResponse", "Item", "ParseError", "UnsupportedDataType").
std::string_view kind_name(Response::Kind kind);

}  // namespace korclient
