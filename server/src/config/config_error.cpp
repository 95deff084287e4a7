/*
 * Builds the text of a refused configuration: the kind selects the prefix, and only the OS and
 * syntax texts end with a newline.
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
  return message;
}

}  // namespace kord::config
