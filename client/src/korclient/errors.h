#pragma once
// The client library's own error codes, in one std::error_category ("korclient"). Their
// messages are the exact texts callers print.

#include <system_error>

namespace korclient {

enum class ClientErrc {
  ZeroLengthQuery = 1,  // "A `Query` cannot be of zero length!" (caller error; nothing sent)
  ConnectionReset,      // "connection reset": the server closed the connection mid-query
  NoAddresses,          // "could not resolve to any addresses" (blocking connection)
  NoAddress,            // "could not resolve to any address" (asynchronous connections)
};

const std::error_category& client_category();
std::error_code make_error_code(ClientErrc e);

}  // namespace korclient

template <>
struct std::is_error_code_enum<korclient::ClientErrc> : std::true_type {};
