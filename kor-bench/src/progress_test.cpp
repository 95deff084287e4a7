#include "progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace korbench {
namespace {

TEST(ProgressText, PhaseDoneTotalAndRoundedRate) {
  EXPECT_EQ(progress_text("SET", 1234, 100000, 81234.4), "SET 1234 / 100000, 81234 queries/sec");
  EXPECT_EQ(progress_text("testkey", 0, 5, 0.0), "testkey 0 / 5, 0 queries/sec");
  EXPECT_EQ(progress_text("GET", 5, 5, 1.0 / 0.0), "GET 5 / 5, 0 queries/sec");
}

TEST(ProgressLine, DrawsNothingWhenTheStreamIsNoTerminal) {
  // A pipe is no terminal: however long the phase, nothing may be written to it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<int> reads{0};
  {
    ProgressLine line(
        "SET", 10, [&] { return static_cast<std::size_t>(++reads); }, fds[1]);
    std::this_thread::sleep_for(ProgressLine::INTERVAL * 3);
  }
  ::close(fds[1]);
  char byte;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  ::close(fds[0]);
  EXPECT_EQ(reads.load(), 0);
}

}  // namespace
}  // namespace korbench
