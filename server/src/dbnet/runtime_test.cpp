#include "dbnet/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "coredb/test_affinity.h"

namespace kord::dbnet {
namespace {

// The default worker count follows the processors the process may use, so a server started
// under a narrowed affinity runs no more workers than it has processors.
TEST(Runtime, DefaultWorkersAreTheProcessorsOfTheAffinityMask) {
  const std::size_t all = coredb::test_support::allowed_cpus().size();
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, all}) {
    if (n > all) continue;
    std::size_t workers = 0;
    ASSERT_TRUE(coredb::test_support::run_pinned(n, [&] {
      Runtime rt;
      workers = rt.worker_count();
    })) << n;
    EXPECT_EQ(workers, n);
  }
  EXPECT_EQ(Runtime(3).worker_count(), 3u);
}

// Every worker and pool thread carries the server's thread name.
TEST(Runtime, WorkersRunPostedWorkOnNamedThreads) {
  Runtime rt(2, 1);
  std::promise<std::string> name;
  auto seen = name.get_future();
  asio::post(rt.next_worker(), [&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  EXPECT_EQ(seen.get(), "server");
  rt.shutdown();
}

}  // namespace
}  // namespace kord::dbnet
