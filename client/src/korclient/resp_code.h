#pragma once
// The client's view of a response code: the nine kinds a server may name, with the text of
// an error string kept verbatim.

#include <cstdint>
#include <string>
#include <string_view>

namespace korclient {

class RespCode {
 public:
  // Declaration order matters to nobody on the wire: numbers map by `from_text`, not position.
  enum class Kind : std::uint8_t {
    Okay,
    NotFound,
    OverwriteError,
    ActionError,
    PacketError,
    ServerError,
    ErrorString,
    OtherError,
    Wrongtype,
  };

  // A code of the given kind; for ErrorString use `error_string`.
  explicit RespCode(Kind kind) : kind_(kind) {}
  static RespCode error_string(std::string text) {
    RespCode code(Kind::ErrorString);
    code.text_ = std::move(text);
    return code;
  }

  // Maps a code text as it came off the wire: an unsigned 8-bit decimal (one optional leading
  // '+', then digits, at most 255) selects 0-7; any other text becomes ErrorString carrying it.
  static RespCode from_text(std::string text);

  Kind kind() const { return kind_; }
  // The carried text; empty unless kind() is ErrorString.
  const std::string& text() const { return text_; }

  friend bool operator==(const RespCode&, const RespCode&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// The variant's name ("Okay", "ErrorString", ...), for diagnostics.
std::string_view kind_name(RespCode::Kind kind);

}  // namespace korclient
