#pragma once
// ConfigError: why the settings were refused. display() is the exact line start-up logs.

#include <string>
#include <utility>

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
  // The configuration file that could not be read (OsError only; may be empty).
  std::string file = {};

  static ConfigError os(std::string text, std::string file = {}) {
    return {Kind::OsError, std::move(text), std::move(file)};
  }
  static ConfigError syntax(std::string text) { return {Kind::SyntaxError, std::move(text)}; }
  static ConfigError configuration(std::string text) {
    return {Kind::ConfigurationError, std::move(text)};
  }
  static ConfigError argument(std::string text) { return {Kind::ArgumentError, std::move(text)}; }

  // "error: <os text>\n", "syntax error in configuration file: <text>\n",
  // "Configuration error: <message>" or "Argument error: <message>".
  std::string display() const;
  // The line start-up logs before display() so that the operator sees which file failed:
  // "Could not read the configuration file '<file>': <os text>"; empty when there is no file.
  std::string detail() const;

  bool operator==(const ConfigError&) const = default;
};

}  // namespace kord::config
