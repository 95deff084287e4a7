/*
 * Checks what copies of a database handle share: the table, the poisoned flag and the snapshot
 * state, with the table living as long as some handle holds it.
 */
#include "coredb/coredb.h"

#include <gtest/gtest.h>

#include <memory>

namespace kord::coredb {
namespace {

TEST(CoreDB, ClonesShareTheTableAndSeeWritesAtOnce) {
  CoreDB a(std::make_shared<Coremap>());
  CoreDB b = a;
  EXPECT_EQ(a.shared_count(), 2);
  a.table().insert(Data(std::string_view("k")), Data(std::string_view("v")));
  auto v = b.table().get("k");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->view(), "v");
  EXPECT_TRUE(b.table().remove("k").has_value());
  EXPECT_FALSE(a.table().contains("k"));
}

TEST(CoreDB, PoisonedFlagStartsClearAndIsSharedByClones) {
  CoreDB a(std::make_shared<Coremap>());
  const CoreDB b = a;
  EXPECT_FALSE(a.is_poisoned());
  b.poison();
  EXPECT_TRUE(a.is_poisoned());
  a.unpoison();
  EXPECT_FALSE(b.is_poisoned());
}

TEST(CoreDB, SnapshotStateExistsOnlyWhenSnapshotsAreEnabled) {
  EXPECT_EQ(CoreDB(std::make_shared<Coremap>()).snapshot_state(), nullptr);
  CoreDB with(std::make_shared<Coremap>(), 7);
  SnapshotState* s = with.snapshot_state();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->atmost, 7u);
  EXPECT_TRUE(s->lock.try_lock());  // fresh and unlocked
  s->lock.unlock();
  // The same address, not just an equal value: copies must lock one mutex for snapshots to be
  // serialised.
  EXPECT_EQ(CoreDB(with).snapshot_state(), s);
}

TEST(CoreDB, TableLivesUntilTheLastHandleGoes) {
  // A weak reference watches the table without keeping it alive.
  std::weak_ptr<Coremap> watch;
  {
    auto first = std::make_unique<CoreDB>(std::make_shared<Coremap>());
    watch = first->table_ref();
    CoreDB second = *first;
    first.reset();
    EXPECT_FALSE(watch.expired());
    // Back to one, the count that the final save requires.
    EXPECT_EQ(second.shared_count(), 1);
  }
  EXPECT_TRUE(watch.expired());
}

// The constructor aborts, so the check runs in a child process and matches its stderr.
TEST(CoreDBDeathTest, RefusesToBeMadeWithoutATable) {
  EXPECT_DEATH(CoreDB(HTable{}), "CoreDB created without a table");
}

}  // namespace
}  // namespace kord::coredb
