// The running write log: group commit, the order of concurrent writes to one key, roll-over
// and clean-up, and failed syncs that must never be reported as durable.

#include "writelog/writelog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "diskstore/testing_fs.h"
#include "writelog/record.h"
#include "writelog/replay.h"
#include "writelog/segments.h"

namespace kord::writelog {
namespace {

using namespace std::chrono_literals;
using diskstore::posix_fs;

// Blocks until `position` is settled; true when it was synced. Bounded so a lost wake-up fails
// the test instead of hanging it.
bool wait_settled(WriteLog& log, std::uint64_t position) {
  std::promise<bool> done;
  auto result = done.get_future();
  // The callback runs on the flusher thread, or right here when the position is already settled;
  // both make the future ready.
  log.when_settled(position, [&done](bool ok) { done.set_value(ok); });
  if (result.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "position " << position << " never settled";
    return false;
  }
  return result.get();
}

class WriteLogTest : public diskstore::testing::ScratchDirTest {
 protected:
  std::shared_ptr<WriteLog> open(SyncPolicy policy, diskstore::FileSystem& fs = posix_fs(),
                                 StartPoint from = {}) {
    auto log = WriteLog::open(policy, from, fs);
    // A non-fatal check, since a fatal one cannot be used in a function that returns a value;
    // callers get null on failure and assert on it.
    EXPECT_TRUE(log.has_value()) << log.error();
    return log ? *log : nullptr;
  }
  // A put through the table and the log, as an action does it.
  std::uint64_t put(WriteLog& log, const std::string& key, const std::string& value) {
    auto stamp = log.stamp();
    // The insert draws the sequence number through the stamp, so seq() is read after it. Two
    // threads may append in the opposite order to their inserts, and replay relies on the number
    // to put them right.
    table.insert(coredb::Data(key), coredb::Data(value), &stamp);
    return log.put(stamp.seq(), key, value);
  }
  // The table that replaying the log over an empty table rebuilds.
  std::map<std::string, std::string> replayed() {
    // Callers stop the log first, which joins the flusher after its last batch, so records still
    // in memory are not missed.
    coredb::Coremap out;
    auto r = replay(out);
    EXPECT_TRUE(r.has_value()) << r.error();
    return contents(out);
  }
  static std::map<std::string, std::string> contents(const coredb::Coremap& t) {
    // A sorted map makes the comparison independent of the order in which the table is walked.
    std::map<std::string, std::string> out;
    t.for_each([&](const coredb::Data& k, const coredb::Data& v) {
      out.emplace(std::string(k.view()), std::string(v.view()));
    });
    return out;
  }

  // The frames of a segment, each as "put KEY", "del KEY", "clear" or "synced OFFSET@AT" (AT: where
  // the marker itself starts), up to the zeros written ahead.
  static std::vector<std::string> frames_of(std::uint64_t number) {
    const std::string bytes = read_bytes(segment_path(number));
    std::vector<std::string> out;
    std::size_t pos = SEGMENT_HEADER;
    for (;;) {
      auto got = decode(std::span<const char>(bytes).subspan(pos));
      if (got.status != Decoded::Whole) break;
      switch (got.record.kind) {
        case Kind::Put:
          out.push_back("put " + std::string(got.record.key));
          break;
        case Kind::Del:
          out.push_back("del " + std::string(got.record.key));
          break;
        case Kind::Clear:
          out.push_back("clear");
          break;
        case Kind::Void:
          out.push_back("void");
          break;
        case Kind::Synced:
          out.push_back("synced " + std::to_string(got.record.synced_to) + "@" +
                        std::to_string(pos));
          break;
      }
      pos += got.size;
    }
    return out;
  }

  coredb::Coremap table;
};

TEST_F(WriteLogTest, AlwaysSettlesEachRecordAsSynced) {
  auto log = open(SyncPolicy::Always);
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->waits_for_sync());
  const auto first = put(*log, "a", "1");
  const auto second = put(*log, "b", "2");
  // Both records may share a flush round (1 and 1) or fall into successive ones (1 and 2), so
  // equality is allowed. Waiting for the later position covers the earlier one.
  EXPECT_LE(first, second);
  EXPECT_TRUE(wait_settled(*log, second));
  EXPECT_EQ(log->settled(first), Settled::Durable);
  log->stop();
  EXPECT_EQ(replayed(), contents(table));
}

TEST_F(WriteLogTest, ConcurrentWritesToOneKeyReplayInTheOrderTheyTookEffect) {
  auto log = open(SyncPolicy::EverySecond);
  ASSERT_TRUE(log);
  constexpr int THREADS = 8;
  constexpr int WRITES = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < WRITES; ++i) {
        const std::string value = std::to_string(t) + ":" + std::to_string(i);
        put(*log, "shared", value);
        if (i % 3 == 0) {
          auto stamp = log->stamp();
          // A removal that found nothing changed nothing, so it gets no record.
          if (table.remove("shared", &stamp)) log->del(stamp.seq(), "shared");
        }
        // This key has a single writer, so its final value is known: thread 3 leaves "3:1999". The
        // shared key's outcome depends on timing, hence the comparison with the table.
        put(*log, "own" + std::to_string(t), value);
      }
    });
  }
  // Writers end before stop(): an append after it is dropped while its table change stays, and the
  // two would differ.
  for (auto& w : writers) w.join();
  log->stop();
  EXPECT_EQ(replayed(), contents(table));
}

TEST_F(WriteLogTest, ClearAtOnceReplaysAgainstConcurrentWriters) {
  auto log = open(SyncPolicy::EverySecond);
  ASSERT_TRUE(log);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      const std::string value = std::to_string(t);
      // Four writers share 500 keys, so every clear competes with puts numbered on both sides of
      // it.
      for (int i = 0; !done.load(); ++i) put(*log, std::to_string(i % 500), value);
    });
  }
  for (int c = 0; c < 20; ++c) {
    auto stamp = log->stamp();
    table.clear_at_once(stamp);
    log->clear(stamp.seq());
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  for (auto& w : writers) w.join();
  log->stop();
  EXPECT_EQ(replayed(), contents(table));
}

TEST_F(WriteLogTest, RollOverStartsANewSegmentAndRetireDeletesTheOldOnes) {
  auto log = open(SyncPolicy::Always);
  ASSERT_TRUE(log);
  // Not waited for: if the flusher has not taken this record yet, roll() moves it into the
  // request's tail, which is written to segment 1 before segment 2 is created.
  put(*log, "a", "1");
  auto rolled = log->roll();
  ASSERT_TRUE(rolled.has_value()) << rolled.error();
  EXPECT_EQ(*rolled, 2u);
  EXPECT_TRUE(wait_settled(*log, put(*log, "b", "2")));
  auto numbers = list_segments(posix_fs());
  ASSERT_TRUE(numbers.has_value());
  EXPECT_EQ(*numbers, (std::vector<std::uint64_t>{1, 2}));
  ASSERT_TRUE(log->retire_below(*rolled).has_value());
  EXPECT_EQ(*list_segments(posix_fs()), (std::vector<std::uint64_t>{2}));
  log->stop();
  // Only "b" is left to replay: "a" is covered by the save that began at the roll-over.
  EXPECT_EQ(replayed(), (std::map<std::string, std::string>{{"b", "2"}}));
}

TEST_F(WriteLogTest, EachWriteAfterASyncBeginsWithAMarkerOfWhatWasSynced) {
  auto log = open(SyncPolicy::Always);
  ASSERT_TRUE(log);
  EXPECT_TRUE(wait_settled(*log, put(*log, "a", "1")));
  EXPECT_TRUE(wait_settled(*log, put(*log, "b", "2")));
  ASSERT_TRUE(log->roll().has_value());
  EXPECT_TRUE(wait_settled(*log, put(*log, "c", "3")));
  log->stop();
  // Each batch follows a sync of everything before it, so each marker claims its own offset;
  // a new segment's first one claims its synced header.
  const std::string second = std::to_string(SEGMENT_HEADER + synced_size() + put_size(1, 1));
  EXPECT_EQ(frames_of(1), (std::vector<std::string>{"synced 24@24", "put a",
                                                    "synced " + second + "@" + second, "put b"}));
  EXPECT_EQ(frames_of(2), (std::vector<std::string>{"synced 24@24", "put c"}));
  EXPECT_EQ(replayed(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST_F(WriteLogTest, AFailedSaveDeletesNoSegment) {
  auto log = open(SyncPolicy::Always);
  ASSERT_TRUE(log);
  put(*log, "a", "1");
  auto saved = save_covered(*log, table, [](const coredb::Coremap&) {
    return std::expected<void, std::string>(std::unexpected(std::string("disk full")));
  });
  EXPECT_FALSE(saved.has_value());
  EXPECT_EQ(*list_segments(posix_fs()), (std::vector<std::uint64_t>{1, 2}));
  // The failed save had already rolled to segment 2. This one rolls to 3 and deletes everything
  // below it, including what the failed save left behind.
  saved = save_covered(*log, table,
                       [](const coredb::Coremap&) { return std::expected<void, std::string>(); });
  EXPECT_TRUE(saved.has_value());
  EXPECT_EQ(*list_segments(posix_fs()), (std::vector<std::uint64_t>{3}));
}

TEST_F(WriteLogTest, AFailedSyncFailsItsWaitersRefusesWritesAndRecovers) {
  diskstore::testing::FaultyFs fs;
  auto log = open(SyncPolicy::Always, fs);
  ASSERT_TRUE(log);
  EXPECT_TRUE(wait_settled(*log, put(*log, "kept", "1")));
  // Armed after "kept" is synced, so the error hits the sync of "lost". Recovery calls fdatasync
  // too and could not succeed while the fault lasted.
  fs.fail("fdatasync", EIO, 1);
  const auto lost = put(*log, "lost", "2");
  EXPECT_FALSE(wait_settled(*log, lost));
  // The flag is set before waiters are told, and recovery is first tried a second later, so it is
  // still up here.
  EXPECT_TRUE(log->refusing_writes());
  EXPECT_EQ(log->settled(lost), Settled::Failed);
  // The flusher cuts the segment back to what was synced and syncs it within about a second.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log->refusing_writes() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(log->refusing_writes());
  EXPECT_TRUE(wait_settled(*log, put(*log, "after", "3")));
  // Positions here run 1 for "kept", 2 for "lost", 3 for the round given up at recovery and 4 for
  // "after". The settled mark is now 4, but the failed range (1, 2] is kept and still answers for
  // 2.
  EXPECT_EQ(log->settled(lost), Settled::Failed);  // still known as failed
  log->stop();
  // The bytes of "lost" had been written before the sync failed; cutting the segment back keeps
  // them out of the replay.
  EXPECT_EQ(replayed(), (std::map<std::string, std::string>{{"kept", "1"}, {"after", "3"}}));
}

TEST_F(WriteLogTest, AFailedAppendIsNeverReportedAsSynced) {
  diskstore::testing::FaultyFs fs;
  auto log = open(SyncPolicy::Always, fs);
  ASSERT_TRUE(log);
  // The log is already open, so its segment exists. The first write to fail is the one that
  // extends the file with zeros, before any record bytes go out.
  fs.fail("pwrite", ENOSPC);
  const auto lost = put(*log, "lost", "1");
  EXPECT_FALSE(wait_settled(*log, lost));
  EXPECT_TRUE(log->refusing_writes());
  // Still failing: a second record appended meanwhile fails too.
  EXPECT_FALSE(wait_settled(*log, put(*log, "also", "2")));
  log->stop();
  EXPECT_TRUE(replayed().empty());
}

TEST_F(WriteLogTest, AnAppendThatMeetsTheStopIsSyncedOrFailedNeverWaitingOrFalselyDurable) {
  // Writers keep appending while the log stops, as connections do at shutdown. Every position
  // they were given must be settled once stop() returns: synced and in the log, or failed (the
  // writer then takes its write back). None may stay pending (its answer would wait for ever),
  // and none may be reported synced without being in the log.
  constexpr int ROUNDS = 30;
  constexpr int WRITERS = 4;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove_all(WRITELOG_DIR);
    table.clear();
    auto log = open(SyncPolicy::Always);
    ASSERT_TRUE(log);
    std::vector<std::vector<std::pair<std::string, std::uint64_t>>> given(WRITERS);
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
      writers.emplace_back([&, w] {
        for (int n = 0;; ++n) {
          const std::string key = std::to_string(w) + "-" + std::to_string(n);
          const std::uint64_t position = put(*log, key, "v");
          given[w].emplace_back(key, position);
          if (position == WriteLog::DROPPED || n > 200000) break;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 10)));
    log->stop();
    for (auto& t : writers) t.join();
    const auto in_log = replayed();
    for (const auto& per_writer : given) {
      ASSERT_FALSE(per_writer.empty());
      EXPECT_EQ(log->settled(per_writer.back().second), Settled::Failed);
      for (const auto& [key, position] : per_writer) {
        const Settled s = log->settled(position);
        ASSERT_NE(s, Settled::Pending) << key;
        if (s == Settled::Durable) {
          ASSERT_EQ(in_log.count(key), 1u) << key;
        }
      }
    }
  }
}

TEST_F(WriteLogTest, EverySecondSyncsWithoutBeingAsked) {
  diskstore::testing::FaultyFs fs;
  auto log = open(SyncPolicy::EverySecond, fs);
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->waits_for_sync());
  const auto position = put(*log, "a", "1");
  // Waiting before stop() matters, because stop() would itself sync what is left and hide a
  // missing periodic sync.
  EXPECT_TRUE(wait_settled(*log, position));  // settled by the once-a-second sync
  log->stop();
  int syncs = 0;
  for (const auto& call : fs.calls()) syncs += call == "fdatasync";
  EXPECT_GE(syncs, 1);
}

TEST_F(WriteLogTest, APassiveLogAppendsNothingAndLetsASaveDeleteTheLeftovers) {
  {
    auto log = open(SyncPolicy::Always);
    ASSERT_TRUE(log);
    EXPECT_TRUE(wait_settled(*log, put(*log, "a", "1")));
  }
  // Numbers as after one record in segment 1. With no flusher to serve it, roll() returns 2 at
  // once without creating a segment, so retiring below 2 leaves none.
  auto passive = WriteLog::passive(StartPoint{2, 2});
  EXPECT_FALSE(passive->logging());
  auto saved = save_covered(
      *passive, table, [](const coredb::Coremap&) { return std::expected<void, std::string>(); });
  EXPECT_TRUE(saved.has_value());
  EXPECT_TRUE(list_segments(posix_fs())->empty());
}

}  // namespace
}  // namespace kord::writelog
