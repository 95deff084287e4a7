#pragma once
// The shell's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korsh {

struct ShellArgs {
  std::string host = "127.0.0.1";
  std::optional<std::string> port;  // unchecked: see parse_port
  std::optional<std::string> eval;
  std::optional<std::string> cert;
  std::optional<std::string> clientcert;  // presented to the server with `cert`
  std::optional<std::string> clientkey;   // the private key of `clientcert`
};

// The process should end with this status (after --help, --version or a usage error, whose
// text the parser has already printed).
struct ExitNow {
  int status;
};

// Parses argv. Only --help is help: -h is the host.
std::variant<ShellArgs, ExitNow> parse_args(int argc, char** argv);

// Why the client-certificate options cannot be used as given ("ERROR: " is not included):
// one of --clientcert and --clientkey without the other, or either without --sslcert. Empty
// when they are fine, including when neither is given.
std::optional<std::string> client_identity_error(const ShellArgs& args);

// An unsigned 16-bit decimal port: an optional '+', then digits only, at most 65535. Anything
// else (empty, a sign '-', a letter, a larger value) is refused.
std::optional<std::uint16_t> parse_port(std::string_view text);

inline constexpr std::uint16_t DEFAULT_PORT = 2003;

}  // namespace korsh
