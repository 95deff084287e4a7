// The two lock wrappers against the kernel.

#include "diskstore/flock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kord::diskstore {
namespace {

TEST(Flock, NegativeDescriptorIsBadWithoutAKernelCall) {
  for (int fd : {-1, -2, -1000}) {
    EXPECT_EQ(try_lock_exclusive(fd), 9);
    EXPECT_EQ(unlock(fd), 9);
  }
}

TEST(Flock, SecondDescriptionWaitsForNothingAndFailsUntilUnlocked) {
  char name[] = "/tmp/kord_flock_test_XXXXXX";
  int first = mkstemp(name);
  ASSERT_GE(first, 0);
  // Opening the name again creates a second open file description; a dup of the first would share
  // its lock and never conflict.
  int second = ::open(name, O_RDWR);
  ASSERT_GE(second, 0);

  EXPECT_EQ(try_lock_exclusive(first), 0);
  EXPECT_EQ(try_lock_exclusive(second), EWOULDBLOCK);
  EXPECT_EQ(unlock(first), 0);
  EXPECT_EQ(try_lock_exclusive(second), 0);
  // The roles are now swapped: having held the lock before gives the first descriptor no claim to
  // it.
  EXPECT_EQ(try_lock_exclusive(first), EWOULDBLOCK);

  ::close(second);
  ::close(first);
  std::remove(name);
  // The number is not negative, so this EBADF comes from the kernel.
  EXPECT_EQ(try_lock_exclusive(first), EBADF);  // closed
}

}  // namespace
}  // namespace kord::diskstore
