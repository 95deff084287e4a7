/*
 * Compares, byte for byte, what a Printer writes for a response with the text each table row
 * expects, colour sequences and final newline included. Each row's response goes through a Printer
 * into a memory stream, and the captured text is checked against the row. The last test writes to
 * a device that refuses data, to check that failures come back as a false result.
 */
#include "korsh/printer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

namespace korsh {
namespace {

using namespace std::string_literals;
using korclient::Array;
using korclient::Element;
using korclient::FlatArray;
using korclient::RespCode;
using korclient::Response;
using K = RespCode::Kind;

// In these sequences 38;5;n picks foreground colour n of the 256-colour palette, and 0 clears all
// attributes. The expected texts put RESET after the newline, so the line break is still inside
// the coloured span. CASES copies these strings during start-up, so they must stay defined above
// it.
const std::string OK = "\x1b[38;5;14m";
const std::string RED = "\x1b[38;5;9m";
const std::string RESET = "\x1b[0m";

// Everything a Printer writes for one response, captured in memory.
std::string printed(Response response) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  Printer(out).print_response(std::move(response));
  // open_memstream guarantees data and size only after a flush or close, so the stream is closed
  // before they are read. The buffer then belongs to this function, which frees it once the text
  // is copied.
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

Response item(Element e) { return Response::item(std::move(e)); }
Element code(K kind) { return Element(RespCode(kind)); }

struct PrintCase {
  const char* name;
  Response response;
  std::string expected;
};

// Array rows fix the numbering rule: an element uses up its position even when its number is not
// shown. With "a", a flat array and "b", the inner lines restart at (1) and (2), and "b" is still
// (3). Inside an array, error codes carry their number but Okay does not.
const PrintCase CASES[] = {
    {"string", item(Element("hello"s)), "\"hello\"\n"},
    {"string with quote is not escaped", item(Element("say \"hi\""s)), "\"say \"hi\"\"\n"},
    {"empty string", item(Element(""s)), "\"\"\n"},
    {"top-level number unquoted", item(Element(std::uint64_t{5})), "5\n"},
    {"largest number", item(Element(std::uint64_t{18446744073709551615u})),
     "18446744073709551615\n"},
    {"okay", item(code(K::Okay)), OK + "(Okay)\n" + RESET},
    {"not found", item(code(K::NotFound)), RED + "(Not Found)\n" + RESET},
    {"overwrite", item(code(K::OverwriteError)), RED + "(Overwrite Error)\n" + RESET},
    {"action", item(code(K::ActionError)), RED + "(Action Error)\n" + RESET},
    {"packet", item(code(K::PacketError)), RED + "(Packet Error)\n" + RESET},
    {"server", item(code(K::ServerError)), RED + "(Server Error)\n" + RESET},
    {"other", item(code(K::OtherError)), RED + "(Other Error)\n" + RESET},
    {"wrongtype", item(code(K::Wrongtype)), RED + "(Unknown Error)\n" + RESET},
    {"error string verbatim", item(Element(RespCode::error_string("12"))), RED + "(12)\n" + RESET},
    {"flat array", item(Element(FlatArray{"a", "b"})), "(1) \"a\"\n(2) \"b\"\n"},
    {"empty flat array", item(Element(FlatArray{})), ""},
    {"empty array", item(Element(Array{})), ""},
    {"number inside array quoted", item(Element(Array{Element(std::uint64_t{5})})), "(1) \"5\"\n"},
    {"flat array inside array restarts numbering",
     item(Element(Array{Element("a"s), Element(FlatArray{"x", "y"}), Element("b"s)})),
     "(1) \"a\"\n(1) \"x\"\n(2) \"y\"\n(3) \"b\"\n"},
    {"codes inside array",
     item(Element(Array{Element("v"s), code(K::NotFound), code(K::OverwriteError), code(K::Okay)})),
     "(1) \"v\"\n" + RED + "(2) (Not Found)\n" + RESET + RED + "(3) (Overwrite Error)\n" + RESET +
         OK + "(Okay)\n" + RESET},
    {"nested array shows notice and goes on",
     item(Element(Array{Element(Array{Element("q"s)}), Element("b"s)})),
     "Nested arrays cannot be printed just yet\n(2) \"b\"\n"},
    {"invalid response", Response::invalid(), "ERROR: The server sent an invalid response\n"},
    {"pipelined is invalid", Response::invalid(korclient::PIPELINED_NOT_SUPPORTED),
     "ERROR: The server sent an invalid response\n"},
    {"parse error", Response::parse_error(),
     "ERROR: The client failed to deserialize data sent by the server\n"},
    {"unsupported", Response::unsupported_data_type(),
     "The server possibly sent a newer data type that we can't parse: UnsupportedDataType\n"},
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

class PrintCases : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintCases, PrintsExactBytes) {
  EXPECT_EQ(printed(GetParam().response), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Answers, PrintCases, ::testing::ValuesIn(CASES));

// A response code that cannot be written is reported to the caller, which ends the session;
// so is one inside an array, and nothing after it is printed.
TEST(Printer, FailedWriteOfCodeIsReported) {
  // Opening /dev/full works, but data written to it is refused with a "no space" error. Stdio
  // buffers small writes, so the error shows only once the bytes are pushed out; a false result
  // therefore needs the printer to flush and check.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(Printer(full).print_rcode(RespCode(K::Okay), std::nullopt));
  korclient::Array items;
  items.emplace_back(korclient::Element{RespCode(K::NotFound)});
  EXPECT_FALSE(Printer(full).print_array(std::move(items)));
  std::fclose(full);
}

}  // namespace
}  // namespace korsh
