// Local snapshot names: the UTC format and the pattern that admits a file as a snapshot.

#include "diskstore/snapshot_name.h"

#include <gtest/gtest.h>

#include <string>

namespace kord::diskstore {
namespace {

// A time in seconds since the epoch and the name expected for it in UTC, whatever the local time
// zone is.
struct NameCase {
  std::time_t when;
  const char* name;
};

class SnapshotNameAt : public ::testing::TestWithParam<NameCase> {};

TEST_P(SnapshotNameAt, FormatsTheUtcSecond) {
  EXPECT_EQ(snapshot_name_at(GetParam().when), GetParam().name);
}

// The times sit on calendar edges: the epoch itself, the leap day of 2000 (a century year that has
// one) in its last second, and the last second of 2099.
INSTANTIATE_TEST_SUITE_P(Times, SnapshotNameAt,
                         ::testing::Values(NameCase{0, "19700101-000000.snapshot"},
                                           NameCase{1714564800, "20240501-120000.snapshot"},
                                           NameCase{951868799, "20000229-235959.snapshot"},
                                           NameCase{4102444799, "20991231-235959.snapshot"}));

TEST(SnapshotNameAt, EveryGeneratedNameMatchesThePattern) {
  // A step is 37 days plus 3671 seconds, which is 1 hour, 1 minute and 11 seconds, so date, hour,
  // minute and second shift together. Up to the start of 2100 this gives 1282 names.
  for (std::time_t t = 0; t < 4102444800; t += 86400 * 37 + 3671) {
    ASSERT_TRUE(matches_snap_pattern(snapshot_name_at(t))) << snapshot_name_at(t);
  }
}

// The name is a std::string and not a char pointer so that a case can hold a NUL byte; the label
// becomes the test's name.
struct PatternCase {
  const char* label;
  std::string name;
  bool matches;
};

class SnapPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(SnapPattern, AdmitsOnlySnapshotNames) {
  EXPECT_EQ(matches_snap_pattern(GetParam().name), GetParam().matches);
}

// In "20240501-5.snapshot" the optional hour and minute group is skipped and 5 is the second,
// while "20240501-.snapshot" lacks that one required digit. The embedded NUL case passes its
// length, 24 characters plus NUL and x, because a plain literal would end at the NUL and match.
// The Arabic digits stand in a literal of their own, or the hex escape would swallow the 0501
// after it.
INSTANTIATE_TEST_SUITE_P(
    Names, SnapPattern,
    ::testing::Values(
        PatternCase{"plain", "20240501-120000.snapshot", true},
        PatternCase{"last_second_of_year", "20241231-235959.snapshot", true},
        PatternCase{"hours_and_minutes_optional", "20240501-5.snapshot", true},
        PatternCase{"any_char_before_suffix", "20240501-120000xsnapshot", true},
        PatternCase{"one_multibyte_char_before_suffix", "20240501-120000\xC3\xA9snapshot", true},
        PatternCase{"empty", "", false}, PatternCase{"ordinary_word", "notes.txt", false},
        PatternCase{"no_time", "20240501-.snapshot", false},
        PatternCase{"month_13", "20241301-120000.snapshot", false},
        PatternCase{"day_0", "20240500-120000.snapshot", false},
        PatternCase{"day_32", "20240532-120000.snapshot", false},
        PatternCase{"short_date", "2024051-120000.snapshot", false},
        PatternCase{"hour_24", "20240501-240000.snapshot", false},
        PatternCase{"minute_60", "20240501-126000.snapshot", false},
        PatternCase{"no_hyphen", "20240501120000.snapshot", false},
        PatternCase{"extra_suffix", "20240501-120000.snapshot.bak", false},
        PatternCase{"prefix", "x20240501-120000.snapshot", false},
        PatternCase{"trailing_line_feed", "20240501-120000.snapshot\n", false},
        PatternCase{"invalid_utf8_before_suffix", "20240501-120000\xFFsnapshot", false},
        PatternCase{"arabic_indic_digits",
                    "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4"
                    "0501-120000.snapshot",
                    false},
        PatternCase{"embedded_nul", std::string("20240501-120000.snapshot\0x", 26), false},
        PatternCase{"temporary_file", ".snapshot.partial", false}),
    [](const auto& case_info) { return std::string(case_info.param.label); });

}  // namespace
}  // namespace kord::diskstore
