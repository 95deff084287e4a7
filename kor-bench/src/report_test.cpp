/*
 * Pins the output of the rate and report functions to exact strings, so a changed digit, space or
 * line break fails a test. The number formatters are driven by tables of value and text pairs, and
 * the report tests then check whole outputs built from such numbers. Doubles are compared for
 * exact equality, with no tolerance.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <limits>

namespace korbench {
namespace {

TEST(RatePerSecond, DividesQueriesBySeconds) {
  EXPECT_EQ(rate_per_second(100000, 1000000000), 100000.0);
  EXPECT_EQ(rate_per_second(100000, 2000000000), 50000.0);
  EXPECT_EQ(rate_per_second(3, 1500000000), 2.0);
  // The expected value repeats the same two divisions in the same order, because another
  // arrangement such as 1 * 1e9 / 3 may round to a different last bit and the comparison is exact.
  EXPECT_EQ(rate_per_second(1, 3), 1.0 / (3.0 / 1000000000.0));
}

TEST(FormatRate, ShortestFixedNotation) {
  struct Case {
    double value;
    const char* text;
  };
  for (Case c :
       {Case{100000.0, "100000"}, Case{12345.678, "12345.678"}, Case{0.1, "0.1"},
        Case{1e21, "1000000000000000000000"}, Case{1323118.0916329978, "1323118.0916329978"},
        Case{1634438.078066602, "1634438.078066602"}, Case{0.0, "0"}}) {
    EXPECT_EQ(format_rate(c.value), c.text);
  }
}

TEST(JsonNumber, ShortestRoundTripWithAFractionOrNull) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows around the switch to exponent form matter most: 1e14 is still written out with ".0"
  // while 1e15 becomes "1e+15", and 0.00012 stays fixed while 1e-5 becomes "1e-05".
  for (Case c : {Case{100000.0, "100000.0"}, Case{12345.678, "12345.678"},
                 Case{1323118.0916329978, "1323118.0916329978"},
                 Case{307989.2661236852, "307989.2661236852"}, Case{1e21, "1e+21"},
                 Case{1e14, "100000000000000.0"}, Case{1e15, "1e+15"}, Case{1e16, "1e+16"},
                 Case{0.5, "0.5"}, Case{0.00012, "0.00012"}, Case{1e-5, "1e-05"},
                 Case{1.5e-7, "1.5e-07"}, Case{-2.0, "-2.0"}, Case{1.25e300, "1.25e+300"},
                 Case{inf, "null"}, Case{std::numeric_limits<double>::quiet_NaN(), "null"}}) {
    EXPECT_EQ(json_number(c.value), c.text);
  }
}

TEST(Reports, ExactLines) {
  EXPECT_EQ(text_report(100000.0, 2690122.5003749127),
            "==========RESULTS==========\n"
            "100000 GETs/sec\n"
            "2690122.5003749127 SETs/sec\n"
            "===========================\n");
  EXPECT_EQ(json_report(100000.0, 2690122.5003749127),
            "[{\"report\":\"GET\",\"stat\":100000.0},"
            "{\"report\":\"SET\",\"stat\":2690122.5003749127}]\n");
  EXPECT_EQ(json_report(std::numeric_limits<double>::infinity(), 0.5),
            "[{\"report\":\"GET\",\"stat\":null},{\"report\":\"SET\",\"stat\":0.5}]\n");
}

TEST(Reports, LatenciesFollowTheReportAndParseInJson) {
  // The whole numbers in the SET figures separate the two formats: 1 appears as "1" in the text
  // block and as "1.0" in the JSON.
  PhaseLatencies figures{{85.504, 120.319, 250.111, 900.2, 5012.3}, {1, 2, 3, 4, 5.5}};
  EXPECT_EQ(latency_report(figures),
            "==========LATENCY==========\n"
            "GET (microseconds): p50 85.504, p90 120.319, p99 250.111, p99.9 900.2, max 5012.3\n"
            "SET (microseconds): p50 1, p90 2, p99 3, p99.9 4, max 5.5\n"
            "===========================\n");
  EXPECT_EQ(json_report(100000.0, 0.5, &figures),
            "[{\"report\":\"GET\",\"stat\":100000.0,\"latency_us\":{\"p50\":85.504,"
            "\"p90\":120.319,\"p99\":250.111,\"p99.9\":900.2,\"max\":5012.3}},"
            "{\"report\":\"SET\",\"stat\":0.5,\"latency_us\":{\"p50\":1.0,\"p90\":2.0,"
            "\"p99\":3.0,\"p99.9\":4.0,\"max\":5.5}}]\n");
}

}  // namespace
}  // namespace korbench
