/*
 * Gives the fixed name of a Response::Kind; with no default case, a value outside the enumerators
 * falls through to "Unknown".
 */
#include "korclient/response.h"

namespace korclient {

std::string_view kind_name(Response::Kind kind) {
  switch (kind) {
    case Response::Kind::InvalidResponse:
      return "InvalidResponse";
    case Response::Kind::Item:
      return "Item";
    case Response::Kind::ParseError:
      return "ParseError";
    case Response::Kind::UnsupportedDataType:
      return "UnsupportedDataType";
  }
  return "Unknown";
}

}  // namespace korclient
