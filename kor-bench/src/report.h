#pragma once
// The two rates of a benchmark run, with --latency the latencies of its two phases, and how
// they are printed.
//
// Numbers are printed in the shortest decimal form that reads back as the same double. The
// text report never uses an exponent and prints a whole number without a fraction part
// ("100000"); the JSON report writes a whole number with a trailing ".0" ("100000.0") and a
// rate that is not finite as null. The JSON text is written here, not by a JSON library: its
// only strings are fixed ASCII names, and its numbers must be the shortest round-trip form,
// which the library's own float printing does not always give.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "latency.h"

namespace korbench {

// One block of the JSON report: which phase and its queries per second.
struct JSONReportBlock {
  std::string_view report;  // "GET" or "SET"
  double stat;
};

// The latency figures of the two timed phases.
struct PhaseLatencies {
  LatencySummary get;
  LatencySummary set;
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

// The JSON array of the GET block then the SET block, without spaces, followed by LF. Each
// block is {"report":NAME,"stat":RATE}; with latencies each block gets one more member,
// "latency_us", an object of "p50", "p90", "p99", "p99.9" and "max" in microseconds.
std::string json_report(double get_rate, double set_rate,
                        const PhaseLatencies* latencies = nullptr);

// The text latency block printed after the text report: a header line, one line per phase
// (GET, then SET) with the five figures in microseconds, and a closing line.
std::string latency_report(const PhaseLatencies& latencies);

}  // namespace korbench
