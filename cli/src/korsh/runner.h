#pragma once
// Runs one typed line as a query and prints the answer.
//
// A Runner owns the shell's one connection (plain or TLS) for the life of the program and
// has no other state. One query is outstanding at a time.

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstdio>
#include <cstdlib>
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

// Prints the I/O error of a failed query to standard error and ends the program (status 1).
[[noreturn]] void fail_query(const std::error_code& ec);

template <AsyncSocket S>
class Runner {
 public:
  explicit Runner(S socket) : socket_(std::move(socket)) {}

  // Sends `line` as one query and prints the outcome on standard output. An I/O error ends the
  // program; malformed answers are printed and the session goes on.
  boost::asio::awaitable<void> run_query(std::string line) {
    korclient::Query query;
    switch (plan_line(line, query)) {
      case LinePlan::NothingToSend:
        co_return;
      case LinePlan::EmptyArgument:
        std::fprintf(stderr, "ERROR: %s\n", korclient::EMPTY_ARGUMENT.data());
        co_return;
      case LinePlan::Send:
        break;
    }
    auto result = co_await socket_.run_simple_query(query);
    if (!result) fail_query(result.error());
    Printer(stdout).print_response(std::move(*result));
  }

  S& socket() { return socket_; }

 private:
  S socket_;
};

}  // namespace korsh
