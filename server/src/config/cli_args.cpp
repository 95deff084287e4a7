/*
 * Turns argv into a CliArgs of raw texts, or into an exit status when the parser has already
 * printed its answer. Two constant tables pair each main option and flag with the CliArgs member
 * it fills; parse_cli registers them with CLI11, parses, then walks the same tables by index to
 * copy what was given. The upgrade and switchover subcommands are declared by hand and land in
 * optional members of their own. Values are not interpreted here: a port of "abc" passes through
 * as text.
 */
#include "config/cli_args.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>
#include <string_view>

namespace kord::config {
namespace {

// One option that takes a value. The pointer to member lets a single loop in parse_cli fill every
// such field, so a new option needs a row in OPTIONS, a std::optional<std::string> in CliArgs and,
// if it sets a value directly, a term in has_setting_options.
struct OptionDef {
  const char* names;
  const char* value_name;
  const char* help;
  std::optional<std::string> CliArgs::*field;
};

// A row's index also picks its slot in the values and options arrays of parse_cli, so rows can
// move without other changes. Renaming is different: help_text compares the whole name list with
// FIRST_RELEASE, so the two spellings must stay identical.
constexpr OptionDef OPTIONS[] = {
    {"-c,--withconfig", "cfgfile", "Sets a configuration file to start kord", &CliArgs::config},
    {"-r,--restore", "snapshotfile", "Restores data from a previous snapshot", &CliArgs::restore},
    {"-h,--host", "host", "Sets the host to which the server will bind", &CliArgs::host},
    {"-p,--port", "port", "Sets the port to which the server will bind", &CliArgs::port},
    {"-S,--saveduration", "duration", "Set the BGSAVE duration", &CliArgs::saveduration},
    {"--snapevery", "duration", "Set the periodic snapshot duration", &CliArgs::snapevery},
    {"--snapkeep", "count", "Sets the number of most recent snapshots to keep", &CliArgs::snapkeep},
    {"-k,--sslkey", "key", "Sets the PEM key file to use for SSL/TLS", &CliArgs::sslkey},
    {"-z,--sslchain", "chain", "Sets the PEM chain file to use for SSL/TLS", &CliArgs::sslchain},
    {"--sslclientca", "cafile",
     "Sets the PEM CA file for client certificates; TLS clients must then present one it signed",
     &CliArgs::sslclientca},
    {"--stop-write-on-fail", "bool",
     "Stop accepting writes if any persistence method except BGSAVE fails (defaults to true)",
     &CliArgs::stopwriteonfail},
    {"--maxcon", "maxcon", "Set the maximum number of connections", &CliArgs::maxcon},
    {"--writelog", "mode",
     "Sets the write log: off, everysec (synced every second) or always (synced before each "
     "answer); defaults to off",
     &CliArgs::writelog},
    {"--metrics", "HOST:PORT",
     "Serves Prometheus metrics over HTTP at /metrics on this address (off by default)",
     &CliArgs::metrics},
    {"--replicalisten", "HOST:PORT",
     "Takes replicas at this address: every change is streamed to them (off by default)",
     &CliArgs::replicalisten},
    {"--replicaof", "HOST:PORT",
     "Starts as a read-only replica of the primary whose replication listener is at this address",
     &CliArgs::replicaof},
    {"--syncreplicas", "count",
     "Answers a write only once this many replicas hold it (defaults to 0)",
     &CliArgs::syncreplicas},
    {"--synctimeout", "ms",
     "How long a write waits for its replicas' confirmations, in milliseconds (defaults to 1000)",
     &CliArgs::synctimeout},
    {"--replicabacklog", "SIZE",
     "How much of its latest changes a primary keeps in memory for replicas that reconnect, in "
     "bytes or with a K, M, G or T suffix (defaults to 64M)",
     &CliArgs::replicabacklog},
    {"--cluster", "URL[,URL...]",
     "Turns cluster mode on: the group's primary is elected through these etcd endpoints "
     "(http://HOST:PORT); needs --replicalisten, --advertise and --metrics",
     &CliArgs::cluster},
    {"--group", "NAME", "The group this server belongs to in cluster mode (defaults to kord)",
     &CliArgs::group},
    {"--advertise", "HOST:PORT",
     "The client address of this server, as the group and the health checks report it",
     &CliArgs::advertise},
    {"--clusterttl", "seconds",
     "The lease time of the primary in cluster mode, from 2 to 3600 seconds (defaults to 5)",
     &CliArgs::clusterttl},
    {"--replicaadvertise", "HOST:PORT",
     "The replication address the other members of the group connect to in cluster mode "
     "(defaults to --replicalisten, or with a wildcard listen address to the --advertise host "
     "with the --replicalisten port)",
     &CliArgs::replicaadvertise},
    {"--maxmemory", "SIZE",
     "Refuses writes that grow the table once the server holds this much memory: bytes, or with "
     "a suffix K, M, G or T (powers of 1024); 0 for no limit (defaults to 90 % of the cgroup's "
     "memory limit when there is one, no limit otherwise)",
     &CliArgs::maxmemory},
};

// An option without a value, so it has no placeholder; its member is a plain bool because presence
// is all there is to record.
struct FlagDef {
  const char* name;
  const char* help;
  bool CliArgs::*field;
};

// Each member starts as false, so a server started without flags keeps the behaviour that the
// "no..." flags switch off.
constexpr FlagDef FLAGS[] = {
    {"--noart", "Disables terminal artwork", &CliArgs::noart},
    {"--nosave", "Disables automated background saving", &CliArgs::nosave},
    {"--sslonly",
     "Tells the server to only accept SSL connections and disables the non-SSL port",
     &CliArgs::sslonly},
    {"--noloadboard",
     "Disables moving plain connections between worker threads by load; they are spread over "
     "the workers in turn",
     &CliArgs::noloadboard},
    {"--replicatls",
     "Runs the replication link over TLS with client certificates: the server's own key and "
     "chain, checked against --sslclientca on both ends (off by default)",
     &CliArgs::replicatls},
};

// The options whose help texts are the server's own from its first release: printed as they
// stand, on one line each. The texts of the options added since are wrapped to fit 80 columns.
constexpr std::string_view FIRST_RELEASE[] = {
    "-c,--withconfig", "-r,--restore",   "-h,--host",  "-p,--port",      "-S,--saveduration",
    "--snapevery",     "--snapkeep",     "-k,--sslkey", "-z,--sslchain", "--stop-write-on-fail",
    "--maxcon",        "--noart",        "--nosave",   "--sslonly"};

// The help printer puts texts after a 30-column name column and indents each line a text
// starts with a newline; this breaks a text at spaces so that no line passes column 80.
constexpr std::size_t HELP_WIDTH = 80 - 30;

// Wraps greedily: a word joins the current line while the line, one space and the word fit in
// HELP_WIDTH, which is 50. After 45 characters a 4-letter word still fits (45 + 1 + 4 = 50), and a
// 5-letter one starts a new line.
std::string help_text(std::string_view names, std::string_view text) {
  // The match is on the whole list: "-p,--port" is found, "--port" alone would not be.
  if (std::find(std::begin(FIRST_RELEASE), std::end(FIRST_RELEASE), names) !=
      std::end(FIRST_RELEASE)) {
    return std::string(text);
  }
  std::string out;
  std::size_t line = 0;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    // For the last word `space` is npos, and substr then takes all that remains.
    const std::string_view word = text.substr(0, space);
    // The test for line > 0 keeps a word longer than the width from leaving an empty line before
    // it; such a word gets a line of its own and runs past the edge.
    if (line > 0 && line + 1 + word.size() > HELP_WIDTH) {
      out += '\n';
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
    // The last word needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // again and the loop would never end.
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
  }
  return out;
}

}  // namespace

std::variant<CliArgs, ExitWith> parse_cli(int argc, char** argv) {
  CLI::App app{"The Korvane Database server", "Korvane Server"};
  // Must come before the subcommand is added, which copies it: -h is --host, not help.
  app.set_help_flag("--help", "Print help information");
  app.set_version_flag("--version", "Korvane Server 0.6.0", "Print version information");

  // CLI11 keeps references to these strings and writes into them during the parse, so they must
  // stay in place until the copying below. The Option pointers belong to `app` and are valid only
  // while it lives.
  std::string values[std::size(OPTIONS)];
  CLI::Option* options[std::size(OPTIONS)];
  for (std::size_t i = 0; i < std::size(OPTIONS); ++i) {
    // type_name replaces the placeholder that CLI11 would derive from the string type.
    options[i] = app.add_option(OPTIONS[i].names, values[i],
                                help_text(OPTIONS[i].names, OPTIONS[i].help))
                     ->type_name(OPTIONS[i].value_name);
  }
  // Flags are bound to no variable; their counts are read after the parse instead.
  CLI::Option* flags[std::size(FLAGS)];
  for (std::size_t i = 0; i < std::size(FLAGS); ++i) {
    flags[i] = app.add_flag(FLAGS[i].name)->description(help_text(FLAGS[i].name, FLAGS[i].help));
  }

  std::string from;
  auto* upgrade = app.add_subcommand(
      "upgrade", "Upgrades old datsets to the latest format supported by this server edition");
  // required() takes effect only once the subcommand is used, so a normal start is not refused for
  // lacking --from.
  upgrade->add_option("-f,--from", from, "The format of the old files which need to be upgraded")
      ->type_name("format")
      ->required();

  // Index 0 is cluster, 1 group, 2 to and 3 timeout, here as well as in sw_options and in `fields`
  // below. The three arrays are tied together by position alone, so a change of order must be made
  // in all of them.
  std::string sw_values[4];
  // These options are separate from the main ones of the same name: `switchover --cluster X` fills
  // sw_values[0] and leaves args.cluster empty.
  auto* switchover = app.add_subcommand(
      "switchover",
      "Hands a group's primary role to a named replica");
  CLI::Option* sw_options[4] = {
      switchover
          ->add_option("--cluster", sw_values[0],
                       help_text("--cluster", "The group's etcd endpoints (http://HOST:PORT)"))
          ->type_name("URL[,URL...]")
          ->required(),
      switchover
          ->add_option("--group", sw_values[1],
                       help_text("--group", "The group whose primary changes (defaults to kord)"))
          ->type_name("NAME"),
      switchover
          ->add_option("--to", sw_values[2],
                       help_text("--to", "The advertised client address of the replica that "
                                         "becomes the primary"))
          ->type_name("HOST:PORT")
          ->required(),
      switchover
          ->add_option("--timeout", sw_values[3],
                       help_text("--timeout",
                                 "How long writes may stay paused while the replica catches up, "
                                 "in milliseconds (defaults to 5000)"))
          ->type_name("ms"),
  };

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version by exceptions too. exit() prints the text and returns 0
    // for those two, and a different code for each kind of error, which is reduced to 1 here.
    return ExitWith{app.exit(e) == 0 ? 0 : 1};
  }

  CliArgs args;
  for (std::size_t i = 0; i < std::size(OPTIONS); ++i) {
    // The count, not the string, decides: an option that was not given stays nullopt instead of
    // becoming an empty text that later checks would take for a value.
    if (options[i]->count() > 0) args.*(OPTIONS[i].field) = values[i];
  }
  for (std::size_t i = 0; i < std::size(FLAGS); ++i) {
    args.*(FLAGS[i].field) = flags[i]->count() > 0;
  }
  // Main options on the same command line have been copied all the same; decide() looks at the
  // subcommands first, so they have no effect on an upgrade or a switchover.
  if (upgrade->parsed()) args.upgrade_from = from;
  if (switchover->parsed()) {
    CliArgs::Switchover sw;
    std::optional<std::string> CliArgs::Switchover::*fields[4] = {
        &CliArgs::Switchover::cluster, &CliArgs::Switchover::group, &CliArgs::Switchover::to,
        &CliArgs::Switchover::timeout};
    for (std::size_t i = 0; i < 4; ++i) {
      // The parser has insisted on --cluster and --to, so only group and timeout can still be
      // empty here.
      if (sw_options[i]->count() > 0) sw.*fields[i] = sw_values[i];
    }
    args.switchover = std::move(sw);
  }
  return args;
}

}  // namespace kord::config
