// The fence between writes and a change of role: closing waits for the writes that passed the
// gate, and no write gets past it once writes are closed.

#include "coredb/write_fence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kord::coredb {
namespace {

using namespace std::chrono_literals;

class WriteFenceTest : public ::testing::Test {
 protected:
  WriteFenceTest() { db.allow_role_changes(); }
  CoreDB db{std::make_shared<Coremap>()};
};

TEST_F(WriteFenceTest, ClosingWaitsForAWriteUnderWay) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    ASSERT_TRUE(write_fence::enter(db));
    entered.set_value();
    std::this_thread::sleep_for(100ms);  // the write's table change
    finished = true;
    write_fence::leave();
  });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(write_fence::close_writes(db, WriteRole::NotPrimary));
  EXPECT_TRUE(finished) << "writes were closed while a write was still under way";
  EXPECT_EQ(db.write_role(), WriteRole::NotPrimary);
  EXPECT_GT(db.writes_closed_at(), 0);
  writer.join();
}

TEST_F(WriteFenceTest, NoWriteEntersOnceClosedAndWritesEnterAgainOnceOpen) {
  for (const WriteRole role : {WriteRole::NotPrimary, WriteRole::Replica}) {
    ASSERT_TRUE(write_fence::close_writes(db, role));
    EXPECT_FALSE(write_fence::enter(db));
    // What was refused left no mark: closing again does not wait for it.
    EXPECT_TRUE(write_fence::close_writes(db, role, 10ms));
    write_fence::open_writes(db);
    EXPECT_TRUE(write_fence::enter(db));
    write_fence::leave();
  }
}

TEST_F(WriteFenceTest, ClosingGivesUpOnAWriteThatNeverEnds) {
  ASSERT_TRUE(write_fence::enter(db));
  EXPECT_FALSE(write_fence::close_writes(db, WriteRole::NotPrimary, 20ms));
  EXPECT_EQ(db.write_role(), WriteRole::NotPrimary);
  write_fence::leave();
  EXPECT_TRUE(write_fence::close_writes(db, WriteRole::NotPrimary, 20ms));
}

}  // namespace
}  // namespace kord::coredb
