#include "korclient/resp_code.h"

#include <optional>

namespace korclient {
namespace {

// An unsigned 8-bit decimal: an optional '+', then at least one digit, value at most 255.
std::optional<unsigned> parse_u8(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

}  // namespace

RespCode RespCode::from_text(std::string text) {
  static constexpr Kind BY_NUMBER[] = {
      Kind::Okay,        Kind::NotFound,    Kind::OverwriteError, Kind::ActionError,
      Kind::PacketError, Kind::ServerError, Kind::OtherError,     Kind::Wrongtype,
  };
  if (auto number = parse_u8(text); number && *number < std::size(BY_NUMBER)) {
    return RespCode(BY_NUMBER[*number]);
  }
  return error_string(std::move(text));
}

std::string_view kind_name(RespCode::Kind kind) {
  switch (kind) {
    case RespCode::Kind::Okay:
      return "Okay";
    case RespCode::Kind::NotFound:
      return "NotFound";
    case RespCode::Kind::OverwriteError:
      return "OverwriteError";
    case RespCode::Kind::ActionError:
      return "ActionError";
    case RespCode::Kind::PacketError:
      return "PacketError";
    case RespCode::Kind::ServerError:
      return "ServerError";
    case RespCode::Kind::ErrorString:
      return "ErrorString";
    case RespCode::Kind::OtherError:
      return "OtherError";
    case RespCode::Kind::Wrongtype:
      return "Wrongtype";
  }
  return "Unknown";
}

}  // namespace korclient
