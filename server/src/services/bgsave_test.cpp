#include "services/bgsave.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace kord::services::bgsave {
namespace {

namespace asio = dbnet::asio;

// Runs one service on its own context with a one-thread blocking pool; `save` stands in for
// the flush and sees what the database looked like at each save.
class BgsaveTest : public ::testing::Test {
 protected:
  asio::io_context ctx{1};
  asio::thread_pool blocking{1};
  coredb::CoreDB db{std::make_shared<coredb::Coremap>()};
  dbnet::SignalSender shutdown = dbnet::SignalSender::create(ctx.get_executor());
  std::vector<bool> poisoned_at_save;
  bool ended = false;

  void run_service(config::BgsaveConfig cfg, SaveFn save) {
    asio::co_spawn(ctx, bgsave_scheduler(db, cfg, shutdown.subscribe(), blocking, std::move(save)),
                   [this](std::exception_ptr e) {
                     ASSERT_FALSE(e) << "the service let an exception out";
                     ended = true;
                   });
  }
};

TEST_F(BgsaveTest, DisabledServiceEndsAtOnceWithoutSaving) {
  run_service({.enabled = false, .every = 1}, [this](const coredb::Coremap&) {
    poisoned_at_save.push_back(db.is_poisoned());
    return std::expected<void, std::string>{};
  });
  ctx.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(poisoned_at_save.empty());
}

TEST_F(BgsaveTest, ShutdownWhileWaitingEndsWithoutSaving) {
  run_service({.enabled = true, .every = 3600}, [this](const coredb::Coremap&) {
    poisoned_at_save.push_back(db.is_poisoned());
    return std::expected<void, std::string>{};
  });
  ctx.poll();
  EXPECT_FALSE(ended);
  shutdown.release();
  ctx.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(poisoned_at_save.empty());
}

TEST_F(BgsaveTest, FailedSavePoisonsAndTheNextGoodSaveClearsIt) {
  run_service({.enabled = true, .every = 1},
              [this](const coredb::Coremap&) -> std::expected<void, std::string> {
                poisoned_at_save.push_back(db.is_poisoned());
                if (poisoned_at_save.size() == 1) return std::unexpected("disk full");
                // Given during the second save: seen at the next wait, after this save ends.
                shutdown.release();
                return {};
              });
  ctx.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(poisoned_at_save, (std::vector<bool>{false, true}));
  EXPECT_FALSE(db.is_poisoned());
}

TEST_F(BgsaveTest, SavesLeaveTheTablesReferenceCountAlone) {
  // Each save holds the table only through the service's own handle: the fixture's handle and
  // the service's, two references at every save, and one once the service has ended.
  std::vector<long> counts;
  run_service({.enabled = true, .every = 1},
              [&](const coredb::Coremap&) -> std::expected<void, std::string> {
                counts.push_back(db.table_ref().use_count());
                if (counts.size() == 3) shutdown.release();
                return {};
              });
  ctx.run();
  EXPECT_EQ(counts, (std::vector<long>{2, 2, 2}));
  EXPECT_EQ(db.table_ref().use_count(), 1);
}

TEST_F(BgsaveTest, SaveSeesTheTableOfTheHandle) {
  db.table().insert(coredb::Data("k"), coredb::Data("v"));
  std::optional<std::size_t> seen;
  run_service({.enabled = true, .every = 1},
              [&](const coredb::Coremap& table) -> std::expected<void, std::string> {
                seen = table.len();
                shutdown.release();
                return {};
              });
  ctx.run();
  EXPECT_EQ(seen, 1u);
}

TEST_F(BgsaveTest, SaveThatThrowsStopsTheServiceButNotTheProcess) {
  db.poison();
  run_service({.enabled = true, .every = 1},
              [this](const coredb::Coremap&) -> std::expected<void, std::string> {
                poisoned_at_save.push_back(db.is_poisoned());
                throw std::runtime_error("internal fault");
              });
  while (!ended && ctx.run_one() > 0) {
  }
  EXPECT_TRUE(ended);
  shutdown.release();  // lets the service's shutdown watcher end too
  ctx.run();
  EXPECT_EQ(poisoned_at_save.size(), 1u);
  EXPECT_TRUE(db.is_poisoned());
}

}  // namespace
}  // namespace kord::services::bgsave
