#pragma once
// The response codes of the protocol: the numeric status codes, and ErrorString, which carries
// an error message as its code text. A plain value; copies are independent.

#include <string>
#include <string_view>
#include <utility>

namespace kord::resp {

class ProtocolConnectionExt;

class RespCode {
 public:
  enum class Kind { Okay, NotFound, OverwriteError, ActionError, PacketError, ServerError,
                    ErrorString, OtherError, Wrongtype };

  constexpr RespCode(Kind kind) : kind_(kind) {}  // NOLINT: implicit from a plain kind
  static RespCode error_string(std::string text) { return RespCode(std::move(text)); }

  Kind kind() const { return kind_; }
  // The text carried by ErrorString; empty for the numeric kinds.
  std::string_view text() const { return text_; }
  // The code digit written on the wire: Okay 0 ... ServerError 5, OtherError 6, Wrongtype 7.
  // Precondition: kind() != ErrorString (a breach is refused by aborting with a fixed message).
  char digit() const;
  // Writes the RespCode element: "!1\n", the digit, LF; for ErrorString '!', the text's byte
  // length, LF, the text, LF. Makes RespCode itself Writable (see writable.h).
  void write(ProtocolConnectionExt& out) const;

 private:
  explicit RespCode(std::string text) : kind_(Kind::ErrorString), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace kord::resp
