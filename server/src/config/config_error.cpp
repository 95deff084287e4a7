/*
 * Turns a refused configuration into text: a prefix chosen by the error's kind, plus a separate
 * line naming the unreadable file.
 */
#include "config/config_error.h"

namespace kord::config {

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::OsError:
      return "error: " + message + "\n";
    case Kind::SyntaxError:
      return "syntax error in configuration file: " + message + "\n";
    case Kind::ConfigurationError:
      return "Configuration error: " + message;
    case Kind::ArgumentError:
      return "Argument error: " + message;
  }
  // Reached only when kind holds a value outside the enumerators.
  return message;
}

std::string ConfigError::detail() const {
  if (kind != Kind::OsError || file.empty()) return {};
  return "Could not read the configuration file '" + file + "': " + message;
}

}  // namespace kord::config
