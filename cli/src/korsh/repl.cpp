/*
 * Runs the shell's session from parsed options to exit status. start_repl validates the port and
 * the client-certificate options, connects over TLS when a certificate was given and over plain
 * TCP otherwise, then moves the connection into session. There a Runner takes it over, for either
 * the single evaluation or the interactive loop. Failures travel back as text in std::expected,
 * are written to standard error and become status 1.
 */
#include "korsh/repl.h"

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <expected>
#include <string>

#include "korclient/async_connection.h"
#include "korclient/tls_connection.h"
#include "korsh/history.h"
#include "korsh/line_editor.h"
#include "korsh/runner.h"
#include "libkor/version.h"

namespace korsh {
namespace {

namespace asio = boost::asio;

// Changes A to Z only and leaves other bytes alone, whatever locale the line editor has set:
// "ExIt" gives "exit".
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ESC [2J clears the screen, ESC [1;1H moves the cursor to the origin. The text that ends the
// session when either fails.
std::expected<void, std::string> clear_screen() {
  // The flush makes a failed write show up here, since fputs alone may only fill the buffer.
  if (std::fputs("\x1b[2J", stdout) == EOF || std::fflush(stdout) != 0) {
    return std::unexpected(std::string("Failed to clear screen"));
  }
  if (std::fputs("\x1b[1;1H", stdout) == EOF || std::fflush(stdout) != 0) {
    return std::unexpected(std::string("Failed to move cursor to origin"));
  }
  return {};
}

// Reports the failure that ends the session, after whatever the session printed before it.
void report_failure(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
}

// HISTORY_FILE is a relative name, so the file lives in the current directory. A failed save is
// reported but leaves the exit status alone.
void save_history(const History& history) {
  if (auto ec = history.save(std::string(HISTORY_FILE))) {
    std::fprintf(stderr, "Failed to save history with error: '%s'\n", ec.message().c_str());
  }
}

// The line after a failed connection's fixed "ERROR: " line: which address was tried, written
// as the connection line would have written it, and how to choose another.
void report_address_tried(const char* scheme, const std::string& host, std::uint16_t port) {
  std::fprintf(stderr,
               "Could not connect to %s://%s:%u (choose another address with --host "
               "and --port)\n",
               scheme, host.c_str(), unsigned{port});
}

// Decided at compile time: a connection type without shutdown(), such as the plain one, is simply
// closed when destroyed.
template <class S>
asio::awaitable<void> close_connection(S& socket) {
  if constexpr (requires { socket.shutdown(); }) co_await socket.shutdown();
}

template <class S>
asio::awaitable<int> interactive(Runner<S>& runner) {
  std::printf("Korvane v%.*s | %.*s\n", static_cast<int>(libkor::VERSION.size()),
              libkor::VERSION.data(), static_cast<int>(libkor::URL.size()), libkor::URL.data());
  std::fflush(stdout);
  // Declared before the editor, which keeps a reference to it and so must be destroyed first.
  History history;
  history.load(std::string(HISTORY_FILE));
  LineEditor editor(history);
  editor.sync_history();
  while (true) {
    auto line = editor.read_line();
    if (!line) {
      // Ctrl-C at the prompt leaves the way "exit" does, with status 0.
      if (line.error().kind == ReadError::Kind::Interrupted) break;
      std::fflush(stdout);
      std::fprintf(stderr, "Failed to read line with error: %s\n", line.error().text.c_str());
      co_return 1;
    }
    // Used for comparison only; the query is built from the line as typed. Nothing is trimmed, so
    // "exit" with a trailing space is sent as a query.
    const std::string command = lower_ascii(*line);
    if (command == "exit") break;
    // Not one conditional expression: g++ 12 destroys the result of a co_await inside one too
    // early.
    std::expected<void, std::string> done;
    if (command == "clear") {
      done = clear_screen();
    } else {
      done = co_await runner.run_query(std::move(*line));
    }
    if (!done) {
      report_failure(done.error());
      save_history(history);
      co_return 1;
    }
  }
  save_history(history);
  co_await close_connection(runner.socket());
  std::printf("Goodbye!\n");
  co_return 0;
}

// Without `eval` the loop runs; an empty `eval` sends nothing and still ends with status 0. An
// evaluated line skips the built-in commands, so "exit" goes to the server. A malformed answer
// that could be printed also gives 0, because run_query fails only when the connection or the
// output does.
template <class S>
asio::awaitable<int> session(S socket, const std::optional<std::string>& eval,
                             std::string address) {
  Runner<S> runner(std::move(socket), std::move(address));
  if (!eval) co_return co_await interactive(runner);
  if (!eval->empty()) {
    if (auto done = co_await runner.run_query(*eval); !done) {
      report_failure(done.error());
      co_return 1;
    }
  }
  co_await close_connection(runner.socket());
  co_return 0;
}

}  // namespace

asio::awaitable<int> start_repl(ShellArgs args) {
  std::uint16_t port = DEFAULT_PORT;
  if (args.port) {
    auto parsed = parse_port(*args.port);
    if (!parsed) {
      std::fputs("ERROR: Invalid port\n", stderr);
      co_return 1;
    }
    port = *parsed;
  }
  // Must precede the connection: the code below dereferences clientkey whenever clientcert is set,
  // and client options without --sslcert would otherwise fall through to the plain connection.
  if (auto wrong = client_identity_error(args)) {
    std::fprintf(stderr, "ERROR: %s\n", wrong->c_str());
    co_return 1;
  }
  auto executor = co_await asio::this_coro::executor;
  if (args.cert) {
    std::optional<korclient::aio::ClientIdentity> identity;
    if (args.clientcert) identity = {{*args.clientcert, *args.clientkey}};
    auto conn = co_await korclient::aio::TlsConnection::connect(executor, args.host, port,
                                                                *args.cert, std::move(identity));
    if (!conn) {
      std::fprintf(stderr, "ERROR: %s%s\n", conn.error().text.c_str(),
                   conn.error().certificate_requested
                       ? " (the server asks for a client certificate: pass --clientcert and "
                         "--clientkey)"
                       : "");
      if (conn.error().address_tried) report_address_tried("tarvex-secure", args.host, port);
      co_return 1;
    }
    std::printf("Connected to tarvex-secure://%s:%u\n", args.host.c_str(), unsigned{port});
    std::fflush(stdout);
    co_return co_await session(std::move(*conn), args.eval,
                               "tarvex-secure://" + args.host + ":" + std::to_string(port));
  }
  auto conn = co_await korclient::aio::Connection::connect(executor, args.host, port);
  if (!conn) {
    std::fprintf(stderr, "ERROR: %s\n", conn.error().message().c_str());
    report_address_tried("tarvex", args.host, port);
    co_return 1;
  }
  std::printf("Connected to tarvex://%s:%u\n", args.host.c_str(), unsigned{port});
  std::fflush(stdout);
  co_return co_await session(std::move(*conn), args.eval,
                             "tarvex://" + args.host + ":" + std::to_string(port));
}

}  // namespace korsh
