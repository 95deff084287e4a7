#pragma once
// The blocking client connection: one TCP socket to a server, queries run one at a time on the
// calling thread.
//
//   auto conn = korclient::blocking::Connection::connect("127.0.0.1", 2003);
//   if (!conn) { /* conn.error().message() is the OS text */ }
//   korclient::Query q;
//   (void)q._push_arg("heya");
//   auto r = conn->run_simple_query(q);   // std::expected<Response, std::error_code>
//   if (r && r->kind() == korclient::Response::Kind::Item) { /* r->element() */ }
//
// Ownership: the connection owns its socket and closes it when destroyed; it is move-only.
// Thread-safety: one caller at a time; there is no internal lock. There is no timeout: a
// server that never answers keeps the call waiting until the connection closes.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "korclient/query.h"
#include "korclient/receive_buffer.h"
#include "korclient/response.h"

namespace korclient::blocking {

class Connection {
 public:
  // Resolves `host` and tries each address in turn; the first successful connect wins. Errors
  // are OS errors (the last address's failure), or ClientErrc::NoAddresses ("could not resolve
  // to any addresses") when the name resolves to nothing.
  static std::expected<Connection, std::error_code> connect(const std::string& host,
                                                            std::uint16_t port);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sends `query` and waits for its complete response.
  //  - an Item, or InvalidResponse / ParseError / UnsupportedDataType for a malformed answer
  //    (those empty the receive buffer; InvalidResponse for a pipelined packet carries
  //    PIPELINED_NOT_SUPPORTED as its detail);
  //  - an error: ClientErrc::ZeroLengthQuery (nothing sent) for a query without arguments,
  //    ClientErrc::ConnectionReset when the server closed the connection, or the OS error of
  //    a failed send or receive.
  std::expected<Response, std::error_code> run_simple_query(const Query& query);

  int native_handle() const { return fd_; }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  std::error_code send_all(const Query& query);

  int fd_ = -1;
  ReceiveBuffer buffer_;
};

}  // namespace korclient::blocking
