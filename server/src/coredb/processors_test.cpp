/*
 * Checks that the processor count, and the shard count of a table created under the same pinning,
 * follow the CPUs a thread may use.
 */
#include "coredb/processors.h"

#include <gtest/gtest.h>

#include "coredb/htable.h"
#include "coredb/shard.h"
#include "coredb/test_affinity.h"

namespace kord::coredb {
namespace {

using test_support::allowed_cpus;
using test_support::run_pinned;

TEST(AvailableProcessors, CountsTheAffinityMaskNotTheMachine) {
  const std::size_t all = allowed_cpus().size();
  ASSERT_GE(all, 1u);
  EXPECT_EQ(available_processors(), all);
  // `all` may itself be 1 or 2, which merely repeats a case; sizes above it are skipped.
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, all}) {
    if (n > all) continue;
    unsigned seen = 0;
    std::size_t shards = 0;
    ASSERT_TRUE(run_pinned(n, [&] {
      seen = available_processors();
      shards = Coremap().shard_count();
    })) << n;
    EXPECT_EQ(seen, n);
    EXPECT_EQ(shards, shard_count_for(static_cast<unsigned>(n))) << n;
  }
}

}  // namespace
}  // namespace kord::coredb
