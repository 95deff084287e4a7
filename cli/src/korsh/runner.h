#pragma once
// Runs one typed line as a query and prints the answer.
//
// A Runner owns the shell's one connection (plain or TLS) for the life of the program and
// has no other state. One query is outstanding at a time.

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "korclient/query.h"
#include "korclient/response.h"
#include "korsh/printer.h"

namespace korsh {

// What the Runner needs from a connection: one query sent, its whole answer awaited.
template <class S>
concept AsyncSocket = requires(S& socket, const korclient::Query& query) {
  {
    socket.run_simple_query(query)
    } -> std::same_as<boost::asio::awaitable<std::expected<korclient::Response, std::error_code>>>;
};

// What run_query does with a line before anything is sent.
enum class LinePlan { Send, NothingToSend, EmptyArgument };

// Builds the query for `line` into `query`. A line without arguments is not sent, silently; a
// line holding an empty argument is not sent either, and the caller shows EMPTY_ARGUMENT.
LinePlan plan_line(std::string_view line, korclient::Query& query);

// The text that ends the session after the I/O error `ec` of a query; with `address` (as the
// connection line wrote it) a second line says which connection was lost.
std::string query_failure(const std::error_code& ec, const std::string& address = {});

template <AsyncSocket S>
class Runner {
 public:
  // `address` is the server as the connection line named it ("tarvex://127.0.0.1:2003").
  explicit Runner(S socket, std::string address = {})
      : socket_(std::move(socket)), address_(std::move(address)) {}

  // Sends `line` as one query and prints the outcome on standard output. An I/O error, or an
  // answer that could not be written out, ends the session: the error is the text to report
  // (nothing is printed for it here). Malformed answers are printed and the session goes on.
  boost::asio::awaitable<std::expected<void, std::string>> run_query(std::string line) {
    korclient::Query query;
    switch (plan_line(line, query)) {
      case LinePlan::NothingToSend:
        co_return std::expected<void, std::string>{};
      case LinePlan::EmptyArgument:
        std::fprintf(stderr, "ERROR: %s\n", korclient::EMPTY_ARGUMENT.data());
        co_return std::expected<void, std::string>{};
      case LinePlan::Send:
        break;
    }
    auto result = co_await socket_.run_simple_query(query);
    if (!result) co_return std::unexpected(query_failure(result.error(), address_));
    if (!Printer(stdout).print_response(std::move(*result))) {
      co_return std::unexpected(std::string(STDOUT_FAILED));
    }
    co_return std::expected<void, std::string>{};
  }

  S& socket() { return socket_; }

 private:
  S socket_;
  std::string address_;
};

}  // namespace korsh
