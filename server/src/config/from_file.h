#pragma once
// Building the settings from a TOML configuration file.

#include <expected>
#include <string>
#include <string_view>

#include "config/config.h"

namespace kord::config {

// Reads and checks the file at `path`. A read failure is an OsError with the OS text; bad
// TOML, a missing required key, a wrong type or an out-of-range value is a SyntaxError whose
// text names the key and its position; zero durations are ConfigurationErrors.
std::expected<ParsedConfig, ConfigError> config_from_file(const std::string& path);

// The same from the file's text; `source_name` is only used in messages.
std::expected<ParsedConfig, ConfigError> config_from_toml(std::string_view text,
                                                          std::string_view source_name);

}  // namespace kord::config
