#pragma once
// How the shell shows a server's answer: one line per value, response codes in colour (bright
// cyan for success, bright red for every error), quoted texts printed verbatim between double
// quotes.
//
// A Printer writes to one stream it does not own (standard output in the shell). A failed
// write while printing a response code stops the printing: the call returns false, and the
// caller ends the session with STDOUT_FAILED.
// Nested arrays are not printed: their place shows NESTED_ARRAY_NOTICE and printing goes on.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "korclient/element.h"
#include "korclient/response.h"

namespace korsh {

inline constexpr std::string_view COLOUR_OKAY = "\x1b[38;5;14m";
inline constexpr std::string_view COLOUR_ERROR = "\x1b[38;5;9m";
inline constexpr std::string_view COLOUR_RESET = "\x1b[0m";
inline constexpr std::string_view NESTED_ARRAY_NOTICE = "Nested arrays cannot be printed just yet";
inline constexpr std::string_view STDOUT_FAILED = "Failed to write to stdout";

class Printer {
 public:
  explicit Printer(std::FILE* out) : out_(out) {}

  // Each returns false when a response code could not be written (see above).
  bool print_response(korclient::Response response);
  // `index` is given only for an item of an array; success codes never show it.
  bool print_rcode(korclient::RespCode code, std::optional<std::uint64_t> index);
  void print_flat_array(korclient::FlatArray items);
  bool print_array(korclient::Array items);

 private:
  void write(std::string_view text);
  void write_quoted(std::string_view text);
  void write_numbered(std::uint64_t index, std::string_view quoted_text);

  std::FILE* out_;
};

// The text a response code is shown with ("Not Found", ...; an error string as sent).
std::string_view rcode_text(const korclient::RespCode& code);

}  // namespace korsh
