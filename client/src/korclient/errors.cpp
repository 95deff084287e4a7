/*
 * Connects ClientErrc to std::error_code: make_error_code() pairs the enum's number with the one
 * category object, which turns it back into text when message() is called.
 */
#include "korclient/errors.h"

#include <string>

namespace korclient {
namespace {

class ClientCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korclient"; }
  std::string message(int value) const override {
    switch (static_cast<ClientErrc>(value)) {
      case ClientErrc::ZeroLengthQuery:
        return "A `Query` cannot be of zero length!";
      case ClientErrc::ConnectionReset:
        return "connection reset";
      case ClientErrc::NoAddresses:
        return "could not resolve to any addresses";
      case ClientErrc::NoAddress:
        return "could not resolve to any address";
    }
    // Reached for numbers outside the enum, which an error_code can carry.
    return "unknown client error";
  }
};

}  // namespace

const std::error_category& client_category() {
  // Error codes compare their categories by address, so there must be exactly one instance.
  static const ClientCategory category;
  return category;
}

std::error_code make_error_code(ClientErrc e) { return {static_cast<int>(e), client_category()}; }

}  // namespace korclient
