/*
 * Converts a response code's text into a RespCode through a table lookup, and a kind into its
 * name.
 */
#include "korclient/resp_code.h"

#include "libkor/decimal.h"

namespace korclient {

RespCode RespCode::from_text(std::string text) {
  // Indexed by wire number, which is not the enumerator value: ErrorString has no number, so "6"
  // gives OtherError although that enumerator is 7.
  static constexpr Kind BY_NUMBER[] = {
      Kind::Okay,        Kind::NotFound,    Kind::OverwriteError, Kind::ActionError,
      Kind::PacketError, Kind::ServerError, Kind::OtherError,     Kind::Wrongtype,
  };
  // "8" parses but lies past the table's eight entries, so like non-numeric text it is kept as an
  // ErrorString.
  if (auto number = libkor::parse_decimal<unsigned>(text, 255); number && *number < std::size(BY_NUMBER)) {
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
