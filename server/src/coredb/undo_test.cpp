// Taking writes back: what each writer keeps, the order of undoing, and the writes that stay.

#include "coredb/undo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "coredb/htable.h"

namespace kord::coredb {
namespace {

// Long enough that the pair lives in a block of its own (the block marks it), or short enough
// to be stored inline (its bytes mark it).
const std::string LONG_VALUE(40, 'v');

class TakeBackTest : public ::testing::Test {
 protected:
  // Each writer with an undo, as a logged action calls it; the undo goes to `undos`.
  WriteStamp stamp() {
    undos.emplace_back();
    return WriteStamp(counter, &undos.back());
  }
  void insert(const std::string& k, const std::string& v) {
    auto s = stamp();
    table.insert(Data(k), Data(v), &s);
  }
  bool set(const std::string& k, const std::string& v) {
    auto s = stamp();
    return table.true_if_insert(Data(k), Data(v), &s);
  }
  bool update(const std::string& k, const std::string& v) {
    auto s = stamp();
    return table.true_if_update(Data(k), Data(v), &s);
  }
  bool remove(const std::string& k) {
    auto s = stamp();
    return table.remove(k, &s).has_value();
  }
  void clear() {
    auto s = stamp();
    table.clear_at_once(s);
  }
  // The undos kept so far, handed over (kept: the latest `last` only).
  std::vector<Undo> take(std::size_t last = ~std::size_t{0}) {
    std::vector<Undo> out;
    const std::size_t from = last >= undos.size() ? 0 : undos.size() - last;
    for (std::size_t i = from; i < undos.size(); ++i) out.push_back(std::move(undos[i]));
    undos.resize(from);
    return out;
  }
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> out;
    table.for_each([&](const Data& k, const Data& v) { out.emplace(k.view(), v.view()); });
    return out;
  }
  // The table before the writes under test.
  void prepare(const std::map<std::string, std::string>& entries) {
    for (const auto& [k, v] : entries) table.insert(Data(k), Data(v));
  }

  std::atomic<std::uint64_t> counter{1};
  Coremap table;
  std::vector<Undo> undos;
};

TEST_F(TakeBackTest, EachWriterIsUndoneToWhatTheKeyHeldBefore) {
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const std::map<std::string, std::string> before = {{"present", "old"}, {"long", LONG_VALUE}};
  const std::vector<Case> cases = {
      {"SET of an absent key", [this] { set("absent", "new"); }},
      {"SET of a long pair", [this] { set("absent", LONG_VALUE + "x"); }},
      {"UPDATE", [this] { update("present", "new"); }},
      {"UPDATE of a long value", [this] { update("long", "short"); }},
      {"USET over a value", [this] { insert("present", LONG_VALUE); }},
      {"USET of a new key", [this] { insert("absent", "new"); }},
      {"DEL", [this] { remove("present"); }},
      {"DEL of a long pair", [this] { remove("long"); }},
      {"FLUSHDB", [this] { clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table.clear();
    prepare(before);
    c.write();
    ASSERT_NE(contents(), before);
    EXPECT_TRUE(Coremap::take_back(take()).empty());
    EXPECT_EQ(contents(), before);
  }
}

TEST_F(TakeBackTest, WritesThatChangedNothingKeepNoUndo) {
  prepare({{"present", "old"}});
  EXPECT_FALSE(set("present", "other"));
  EXPECT_FALSE(update("absent", "x"));
  EXPECT_FALSE(remove("absent"));
  for (const Undo& u : undos) EXPECT_FALSE(u.filled());
  EXPECT_TRUE(Coremap::take_back(take()).empty());
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"present", "old"}}));
}

TEST_F(TakeBackTest, SeveralWritesToOneKeyEndAsBeforeTheFirstWhateverTheirOrderInTheSet) {
  set("k", "1");
  insert("k", "2");
  update("k", LONG_VALUE);
  remove("k");
  insert("k", "5");
  auto all = take();
  // The set is given oldest first: the undoing must still go newest first.
  EXPECT_TRUE(Coremap::take_back(std::move(all)).empty());
  EXPECT_TRUE(contents().empty());
}

TEST_F(TakeBackTest, ALaterWriteThatStaysIsNotOverwritten) {
  prepare({{"k", "old"}});
  insert("k", "failed");
  auto failed = take();
  insert("k", "stays");  // answered success: its undo is never taken back
  take();
  auto passed = Coremap::take_back(std::move(failed));
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"k", "stays"}}));
  EXPECT_EQ(passed.size(), 1u);
}

TEST_F(TakeBackTest, APassedOverUndoAppliesWithTheLaterWriteThatIsTakenBackAfterIt) {
  prepare({{"k", "old"}});
  insert("k", LONG_VALUE);  // fails first
  auto first = take();
  insert("k", "second");  // not yet settled when the first is taken back; fails later
  auto second = take();
  auto passed = Coremap::take_back(std::move(first));
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(contents().at("k"), "second");
  for (auto& u : passed) second.push_back(std::move(u));
  EXPECT_TRUE(Coremap::take_back(std::move(second)).empty());
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"k", "old"}}));
}

TEST_F(TakeBackTest, AMultiKeyWriteIsUndoneWholeAndOtherKeysAreLeftAlone) {
  prepare({{"a", "1"}, {"b", "2"}, {"other", "x"}});
  // MSET a b c, then MUPDATE a b: one action's writes are one set.
  set("c", "3");
  update("a", "10");
  update("b", LONG_VALUE);
  remove("c");
  EXPECT_TRUE(Coremap::take_back(take()).empty());
  EXPECT_EQ(contents(),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"other", "x"}}));
}

TEST_F(TakeBackTest, AFlushIsUndoneAroundTheWritesAfterIt) {
  prepare({{"a", "1"}, {"b", LONG_VALUE}, {"c", "3"}});
  clear();
  auto flush = take();
  set("a", "after");  // stays: the flush's undo leaves it
  take();
  set("b", "failed");  // fails with the flush
  auto failed = take();
  for (auto& u : flush) failed.push_back(std::move(u));
  auto passed = Coremap::take_back(std::move(failed));
  EXPECT_EQ(contents(),
            (std::map<std::string, std::string>{{"a", "after"}, {"b", LONG_VALUE}, {"c", "3"}}));
  EXPECT_EQ(passed.size(), 1u);  // the flush's record of "a"
}

TEST_F(TakeBackTest, AFlushAndTheWritesBeforeItAreUndoneInOrder) {
  prepare({{"a", "1"}});
  update("a", "2");
  insert("n", "new");
  clear();
  set("a", "3");
  EXPECT_TRUE(Coremap::take_back(take()).empty());
  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"a", "1"}}));
}

}  // namespace
}  // namespace kord::coredb
