/*
 * Writes a server response to the stream as text, choosing the form by the type of each value.
 * print_response handles the outer kind and passes arrays to print_array or print_flat_array,
 * while response codes at either level go through print_rcode. Only print_rcode detects failed
 * writes; its false result travels back through print_array and print_response to the caller.
 */
#include "korsh/printer.h"

#include <charconv>
#include <string>

namespace korsh {
namespace {

using korclient::RespCode;
using Kind = RespCode::Kind;

std::string decimal(std::uint64_t n) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
  // room. No terminator is needed because the string is built from a pointer range.
  char digits[20];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

}  // namespace

// The fixed texts are literals, but an error string comes from code.text(), so use the view only
// while the code is alive.
std::string_view rcode_text(const RespCode& code) {
  switch (code.kind()) {
    case Kind::Okay:
      return "Okay";
    case Kind::NotFound:
      return "Not Found";
    case Kind::OverwriteError:
      return "Overwrite Error";
    case Kind::ActionError:
      return "Action Error";
    case Kind::PacketError:
      return "Packet Error";
    case Kind::ServerError:
      return "Server Error";
    case Kind::OtherError:
      return "Other Error";
    case Kind::Wrongtype:
      return "Unknown Error";
    case Kind::ErrorString:
      return code.text();
  }
  return code.text();
}

// Writes by length, so a zero byte inside a server string does not cut it short.
void Printer::write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), out_); }

void Printer::write_quoted(std::string_view text) {
  write("\"");
  write(text);
  write("\"\n");
}

void Printer::write_numbered(std::uint64_t index, std::string_view text) {
  write("(");
  write(decimal(index));
  write(") ");
  write_quoted(text);
}

bool Printer::print_rcode(RespCode code, std::optional<std::uint64_t> index) {
  std::string line;
  if (code.kind() == Kind::Okay) {
    line = "(Okay)\n";
  } else {
    line = "(";
    // With index 3, a missing key gives "(3) (Not Found)"; without an index it gives "(Not
    // Found)".
    if (index) line += decimal(*index) + ") (";
    line += rcode_text(code);
    line += ")\n";
  }
  const std::string_view colour = code.kind() == Kind::Okay ? COLOUR_OKAY : COLOUR_ERROR;
  // Each piece is checked: a code the user never sees must not pass silently.
  for (std::string_view piece : {colour, std::string_view(line), COLOUR_RESET}) {
    if (std::fwrite(piece.data(), 1, piece.size(), out_) != piece.size()) return false;
  }
  // fwrite may only have filled the buffer, so the flush is what brings a failure on the
  // underlying file to light here.
  return std::fflush(out_) == 0;
}

// Numbering starts at 1 on each call, and an empty array prints nothing.
void Printer::print_flat_array(korclient::FlatArray items) {
  std::uint64_t i = 0;
  for (const std::string& item : items) write_numbered(++i, item);
}

bool Printer::print_array(korclient::Array items) {
  std::uint64_t i = 0;
  bool written = true;
  for (korclient::Element& item : items) {
    // Every element uses up a number, even one that prints without it. For "a", a flat array of
    // "x" and "y", then 7, the output is (1) "a", (1) "x", (2) "y", (3) "7".
    ++i;
    std::visit(
        [&](auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            write_numbered(i, value);
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            // Integers inside an array are quoted like strings, unlike a lone integer answer,
            // which print_response writes bare.
            write_numbered(i, decimal(value));
          } else if constexpr (std::is_same_v<T, korclient::FlatArray>) {
            print_flat_array(std::move(value));
          } else if constexpr (std::is_same_v<T, RespCode>) {
            written = print_rcode(std::move(value), i);
          } else {
            write(NESTED_ARRAY_NOTICE);
            write("\n");
          }
        },
        item.value);
    // Stops at the first code that could not be written; the remaining elements are not printed.
    if (!written) return false;
  }
  return true;
}

bool Printer::print_response(korclient::Response response) {
  bool written = true;
  switch (response.kind()) {
    case korclient::Response::Kind::InvalidResponse:
      write("ERROR: The server sent an invalid response\n");
      break;
    case korclient::Response::Kind::ParseError:
      write("ERROR: The client failed to deserialize data sent by the server\n");
      break;
    case korclient::Response::Kind::UnsupportedDataType:
      write("The server possibly sent a newer data type that we can't parse: ");
      write(korclient::kind_name(response.kind()));
      write("\n");
      break;
    case korclient::Response::Kind::Item: {
      // Moves the element out of the response, so response must not be used after this.
      korclient::Element element = std::move(response).element();
      std::visit(
          [&](auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
              write_quoted(value);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
              write(decimal(value));
              write("\n");
            } else if constexpr (std::is_same_v<T, korclient::FlatArray>) {
              print_flat_array(std::move(value));
            } else if constexpr (std::is_same_v<T, RespCode>) {
              written = print_rcode(std::move(value), std::nullopt);
            } else {
              // The only alternative left is a general array, whose own elements may be of mixed
              // types.
              written = print_array(std::move(value));
            }
          },
          element.value);
      break;
    }
  }
  if (!written) return false;
  // Sends out text still buffered by the plain writes. The result is not part of the return value,
  // which reports response codes alone.
  std::fflush(out_);
  return true;
}

}  // namespace korsh
