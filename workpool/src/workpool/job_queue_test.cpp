/*
 * Checks the queue's order, its counters and its blocking `pop`, using single and batch pushes,
 * first on one thread and then with a consumer racing the producer.
 */
#include "workpool/job_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace workpool {
namespace {

TEST(JobQueue, ItemsLeaveInTheOrderTheyEntered) {
  JobQueue<std::string> queue;
  queue.push("a");
  std::vector<std::string> batch = {"b", "c", "d"};
  queue.push_range(batch.begin(), batch.end());
  queue.push("e");
  std::vector<std::string> empty;
  queue.push_range(empty.begin(), empty.end());
  EXPECT_EQ(queue.size(), 5u);
  std::string out;
  EXPECT_EQ(queue.taken(), 0u);
  for (int i = 0; i < 5; ++i) out += queue.pop();
  EXPECT_EQ(out, "abcde");
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.taken(), 5u);  // counts items handed out, not items still queued
}

TEST(JobQueue, PopWaitsForAnItem) {
  JobQueue<int> queue;
  std::vector<int> got;
  std::thread consumer([&] {
    for (int i = 0; i < 3; ++i) got.push_back(queue.pop());
  });
  // The consumer may be asleep in `pop` or not yet running; the result is the same either way.
  queue.push(7);
  std::vector<int> more = {8, 9};
  queue.push_range(more.begin(), more.end());
  // Joining first makes it safe to read `got`, which has no lock.
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{7, 8, 9}));
}

}  // namespace
}  // namespace workpool
