#pragma once
// The two rates of a benchmark run and how they are printed.
//
// Numbers are printed in the shortest decimal form that reads back as the same double. The
// text report never uses an exponent and prints a whole number without a fraction part
// ("100000"); the JSON report writes a whole number with a trailing ".0" ("100000.0") and a
// rate that is not finite as null.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korbench {

// One line of the JSON report: which phase and its queries per second.
struct JSONReportBlock {
  std::string_view report;  // "GET" or "SET"
  double stat;
};

// queries / (elapsed_ns / 1e9), with both converted to double first.
double rate_per_second(std::size_t queries, std::uint64_t elapsed_ns);

// The shortest fixed-notation text of `value` ("12345.678", "100000").
std::string format_rate(double value);

// The shortest round-trip JSON text of `value`: "100000.0", "12345.678", "1e+21", or "null"
// when it is not finite.
std::string json_number(double value);

// The four lines of the text report, each ending in LF.
std::string text_report(double get_rate, double set_rate);

// The JSON array of the GET block then the SET block, without spaces, followed by LF.
std::string json_report(double get_rate, double set_rate);

}  // namespace korbench
