/*
 * Turns argv into a ShellArgs, or into an ExitNow when the process should stop, and offers two
 * checks that parse_args itself does not run. CLI11 fills local strings first, and only options
 * present on the command line are copied over, so absent ones keep their defaults. The port stays
 * text until parse_port converts it, and client_identity_error judges how the certificate options
 * combine.
 */
#include "korsh/argparse.h"

#include <CLI/CLI.hpp>

#include "libkor/decimal.h"

namespace korsh {

std::variant<ShellArgs, ExitNow> parse_args(int argc, char** argv) {
  ShellArgs args;
  CLI::App app("The Korvane Shell (korsh)", "Korvane Shell");
  // This must come before -h,--host is added: CLI11 gives every app a -h,--help flag, and a second
  // option claiming -h would throw.
  app.set_help_flag("--help", "Print help information");
  app.set_version_flag("--version", "Korvane Shell 0.6.0", "Print version information");
  std::string host;
  std::string port;
  std::string eval;
  std::string cert;
  auto* host_opt = app.add_option("-h,--host", host, "Sets the remote host to connect to")
                       ->option_text("<host>");
  auto* port_opt = app.add_option("-p,--port", port, "Sets the remote port to connect to")
                       ->option_text("<port>");
  auto* eval_opt = app.add_option("-e,--eval", eval, "Run an expression without REPL")
                       ->option_text("<expression>");
  auto* cert_opt =
      app.add_option("-C,--sslcert", cert, "Sets the PEM certificate to use for SSL connections")
          ->option_text("<cert>");
  std::string clientcert;
  std::string clientkey;
  auto* clientcert_opt =
      app.add_option("--clientcert", clientcert,
                     "Sets the PEM client certificate to present over SSL (needs --clientkey)")
          ->option_text("<file>");
  auto* clientkey_opt =
      app.add_option("--clientkey", clientkey,
                     "Sets the PEM private key of the client certificate (needs --clientcert)")
          ->option_text("<file>");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    // CLI11 uses a different nonzero code for each kind of usage error; all of them become 1.
    return ExitNow{status == 0 ? 0 : 1};
  }
  // An option tests true when it was given, even with an empty value, so -e "" sets eval to ""
  // rather than leaving it unset.
  if (*host_opt) args.host = host;
  if (*port_opt) args.port = port;
  if (*eval_opt) args.eval = eval;
  if (*cert_opt) args.cert = cert;
  if (*clientcert_opt) args.clientcert = clientcert;
  if (*clientkey_opt) args.clientkey = clientkey;
  return args;
}

std::optional<std::string> client_identity_error(const ShellArgs& args) {
  if (!args.clientcert && !args.clientkey) return std::nullopt;
  // Testing the pair before the certificate means a lone --clientkey without -C gets this message,
  // not the SSL one.
  if (!args.clientcert || !args.clientkey) {
    return "Pass both --clientcert and --clientkey to present a client certificate";
  }
  if (!args.cert) {
    return "--clientcert and --clientkey need -C/--sslcert: a client certificate is only "
           "presented over SSL";
  }
  return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  return libkor::parse_decimal<std::uint16_t>(text);
}

}  // namespace korsh
