// Where a primary goes on with a replica that says hello.

#include "replication/resume.h"

#include <gtest/gtest.h>

namespace kord::replication {
namespace {

// Every plan that resumes names the record after the replica's position: position 79 needs record
// 80, the backlog's first, while 78 needs 79 and falls to the segments. No term line is passed, so
// history and position alone decide each row.
TEST(ResumePlan, BacklogThenSegmentsElseAFullCopyWithItsReason) {
  // The primary's history is 5 and its next number 100; the backlog holds records from 80 on,
  // the write log's segments from 40 on.
  constexpr std::uint64_t HISTORY = 5, NEXT = 100;
  auto in_backlog = [](std::uint64_t n) { return n >= 80; };
  auto in_segments = [](std::uint64_t n) { return n >= 40; };
  using enum ResumeSource;
  struct Case {
    const char* what;
    Hello hello;
    ResumePlan expected;
  };
  // Position 99 is up to date because 100 is the next number to be issued, so the plan waits at
  // 100; position 100 already counts as ahead. The row with history 6 uses a position the backlog
  // holds, which shows that the history is checked before the sources are asked.
  const Case cases[] = {
      {"inside the backlog", {0, 5, 85}, {Backlog, 86, ""}},
      {"at the backlog's first record", {0, 5, 79}, {Backlog, 80, ""}},
      {"up to date", {0, 5, 99}, {Backlog, 100, ""}},
      {"just below the backlog", {0, 5, 78}, {Segments, 79, ""}},
      {"at the segments' first record", {0, 5, 39}, {Segments, 40, ""}},
      {"below both",
       {0, 5, 38},
       {FullCopy, 0, "neither the backlog nor the write log holds record 39 any more"}},
      {"no position",
       {0, 5, 0},
       {FullCopy, 0, "neither the backlog nor the write log holds record 1 any more"}},
      {"ahead by one",
       {0, 5, 100},
       {FullCopy, 0,
        "it is ahead of this primary: it holds record 100, the last one issued "
        "here is 99"}},
      {"far ahead",
       {0, 5, 5000},
       {FullCopy, 0,
        "it is ahead of this primary: it holds record 5000, the last one issued "
        "here is 99"}},
      {"another history, a position the backlog holds",
       {0, 6, 85},
       {FullCopy, 0, "it follows another history"}},
      {"a new replica", {0, 0, 0}, {FullCopy, 0, "it has no position yet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares the whole plan, reason text included, so rewording a reason in plan_resume fails
    // here.
    EXPECT_EQ(plan_resume(c.hello, HISTORY, NEXT, in_backlog, in_segments), c.expected);
  }
}

TEST(ResumePlan, WithoutSegmentsOnlyTheBacklogResumes) {
  auto in_backlog = [](std::uint64_t n) { return n >= 80; };
  auto none = [](std::uint64_t) { return false; };
  EXPECT_EQ(plan_resume(Hello{0, 5, 85}, 5, 100, in_backlog, none).source, ResumeSource::Backlog);
  // Record 79 is one below the backlog's first, and with no segments to ask only a full copy is
  // left.
  EXPECT_EQ(plan_resume(Hello{0, 5, 78}, 5, 100, in_backlog, none).source, ResumeSource::FullCopy);
}

}  // namespace
}  // namespace kord::replication
