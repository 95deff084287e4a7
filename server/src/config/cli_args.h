#pragma once
// The command line of kord as the argument parser sees it, before any value is checked.

#include <optional>
#include <string>
#include <variant>

#include "config/config.h"

namespace kord::config {

// Every option's raw text when it was given; flags as presence. Values are unchecked bytes.
struct CliArgs {
  std::optional<std::string> config;
  std::optional<std::string> restore;
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> saveduration;
  std::optional<std::string> snapevery;
  std::optional<std::string> snapkeep;
  std::optional<std::string> sslkey;
  std::optional<std::string> sslchain;
  std::optional<std::string> sslclientca;
  std::optional<std::string> stopwriteonfail;
  std::optional<std::string> maxcon;
  std::optional<std::string> writelog;
  std::optional<std::string> metrics;
  std::optional<std::string> replicalisten;
  std::optional<std::string> replicaof;
  std::optional<std::string> syncreplicas;
  std::optional<std::string> synctimeout;
  std::optional<std::string> replicabacklog;
  std::optional<std::string> cluster;
  std::optional<std::string> group;
  std::optional<std::string> advertise;
  std::optional<std::string> clusterttl;
  std::optional<std::string> replicaadvertise;
  std::optional<std::string> maxmemory;
  bool noart = false;
  bool nosave = false;
  bool sslonly = false;
  bool noloadboard = false;
  bool replicatls = false;
  // Set exactly when the `upgrade` subcommand was given: its --from value.
  std::optional<std::string> upgrade_from;
  // Set exactly when the `switchover` subcommand was given: its options' raw texts.
  struct Switchover {
    std::optional<std::string> cluster;
    std::optional<std::string> group;
    std::optional<std::string> to;
    std::optional<std::string> timeout;
  };
  std::optional<Switchover> switchover;
};

// Runs the argument parser. On --help, --version or a malformed command line the parser has
// already printed its text (help and version to standard output, errors to standard error)
// and the result is the exit status to use.
std::variant<CliArgs, ExitWith> parse_cli(int argc, char** argv);

}  // namespace kord::config
