#pragma once
// Building the settings from command-line options. The checks run in a fixed order and the
// first failing one is the result.

#include <expected>

#include "config/cli_args.h"
#include "config/config.h"

namespace kord::config {

std::expected<ParsedConfig, ConfigError> config_from_args(const CliArgs& args);

}  // namespace kord::config
