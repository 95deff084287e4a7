/*
 * Reads the command line through parse_cli and lets decide() choose the outcome. Subcommands come
 * first, then settings given as options, then a configuration file, and built-in defaults when
 * none of these is present. Building the settings is left to config_from_args and
 * config_from_file, whose errors are passed on unchanged.
 */
#include "config/config.h"

#include "config/cli_args.h"
#include "config/from_args.h"
#include "config/from_file.h"
#include "config/switchover_args.h"
#include "config/values.h"
#include "libkor/utf8.h"

namespace kord::config {
namespace {

constexpr const char* MIXED_SOURCES =
    "Either use command line arguments or use a configuration file";

// Any option that sets a value directly; --restore and --stop-write-on-fail are not among them.
bool has_setting_options(const CliArgs& a) {
  // An option missing from this list would not count as a setting: given alone it would start the
  // defaults, and beside --withconfig it would be ignored without the mixed-sources error.
  if (a.sslclientca || a.replicatls) return true;
  return a.host || a.port || a.noart || a.nosave || a.saveduration || a.snapevery || a.snapkeep ||
         a.sslkey || a.sslchain || a.maxcon || a.noloadboard || a.writelog || a.metrics ||
         a.replicalisten || a.replicaof || a.syncreplicas || a.synctimeout || a.replicabacklog ||
         a.cluster || a.group || a.advertise || a.clusterttl || a.replicaadvertise || a.maxmemory;
}

std::expected<ConfigOutcome, ConfigError> decide(const CliArgs& args) {
  if (args.upgrade_from) return UpgradeRequest{*args.upgrade_from};
  if (args.switchover) {
    auto req = switchover_from(*args.switchover);
    if (!req) return std::unexpected(req.error());
    return *req;
  }

  // A restore name is text that is logged and joined into a path; refuse bytes that are not.
  if (args.restore && !libkor::is_valid_utf8(*args.restore)) {
    return std::unexpected(ConfigError::argument(
        "Invalid value for `--restore`. Expected a file name in valid UTF-8"));
  }
  // The restore name is stored before the source is chosen, so each path below carries it. Only
  // the last path changes the origin to Default.
  StartConfig start{ParsedConfig{}, ConfigOrigin::Custom, args.restore};

  if (has_setting_options(args) || args.sslonly) {
    // Checked before either source is read, so a mixed command line fails the same way whether or
    // not the file exists.
    if (args.config) return std::unexpected(ConfigError::configuration(MIXED_SOURCES));
    auto cfg = config_from_args(args);
    if (!cfg) return std::unexpected(cfg.error());
    start.cfg = std::move(*cfg);
    return start;
  }
  if (args.config) {
    if (!libkor::is_valid_utf8(*args.config)) {
      return std::unexpected(ConfigError::argument(
          "Invalid value for `--withconfig`. Expected a file path in valid UTF-8"));
    }
    auto cfg = config_from_file(*args.config);
    if (!cfg) return std::unexpected(cfg.error());
    start.cfg = std::move(*cfg);
    return start;
  }
  start.origin = ConfigOrigin::Default;
  return start;
}

}  // namespace

// The match is exact and case-sensitive: "Always" gives an empty result.
std::optional<WritelogMode> parse_writelog_mode(std::string_view text) {
  if (text == "off") return WritelogMode::Off;
  if (text == "everysec") return WritelogMode::Everysec;
  if (text == "always") return WritelogMode::Always;
  return std::nullopt;
}

std::expected<ConfigOutcome, ConfigError> get_config_file_or_return_cfg(int argc, char** argv) {
  auto parsed = parse_cli(argc, argv);
  // Returned as an outcome, not an error, because the parser has already printed its text.
  if (auto* exit = std::get_if<ExitWith>(&parsed)) return *exit;
  return decide(std::get<CliArgs>(parsed));
}

}  // namespace kord::config
