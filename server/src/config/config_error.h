#pragma once
// ConfigError: why the settings were refused. display() is the exact line start-up logs.

#include <string>

namespace kord::config {

struct ConfigError {
  enum class Kind {
    OsError,             // the configuration file could not be read; payload: the OS text
    SyntaxError,         // the file is not valid TOML or not a valid configuration
    ConfigurationError,  // a rule across settings was broken; payload: a fixed message
    ArgumentError,       // a command-line value was refused; payload: a fixed message
  };

  Kind kind;
  std::string message;

  static ConfigError os(std::string text) { return {Kind::OsError, std::move(text)}; }
  static ConfigError syntax(std::string text) { return {Kind::SyntaxError, std::move(text)}; }
  static ConfigError configuration(std::string text) {
    return {Kind::ConfigurationError, std::move(text)};
  }
  static ConfigError argument(std::string text) { return {Kind::ArgumentError, std::move(text)}; }

  // "error: <os text>\n", "syntax error in configuration file: <text>\n",
  // "Configuration error: <message>" or "Argument error: <message>".
  std::string display() const;

  bool operator==(const ConfigError&) const = default;
};

}  // namespace kord::config
