// The backlog: records that arrive out of order are readable only in sequence order and only
// without a gap; a bounded store drops its oldest records and tells a late reader so.

#include "replication/backlog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "writelog/record.h"

namespace kord::replication {
namespace {

// The sequence numbers of the records in `bytes`.
std::vector<std::uint64_t> seqs_of(const std::vector<char>& bytes) {
  std::vector<std::uint64_t> seqs;
  std::span<const char> rest(bytes);
  while (!rest.empty()) {
    auto r = writelog::decode(rest);
    EXPECT_EQ(r.status, writelog::Decoded::Whole);
    if (r.status != writelog::Decoded::Whole) break;
    seqs.push_back(r.record.seq);
    rest = rest.subspan(r.size);
  }
  return seqs;
}

struct Reader {
  Backlog& backlog;
  std::uint64_t from;
  std::vector<char> got;
  Backlog::Read read(std::size_t budget = 1 << 20) {
    backlog.collect_now();
    return backlog.read(from, got, budget);
  }
};

TEST(Backlog, RecordsBehindAGapWaitForIt) {
  Backlog backlog(1 << 20, 1, nullptr, 7);
  Reader reader{backlog, 1, {}};
  backlog.put(2, "b", "2");
  backlog.put(3, "c", "3");
  EXPECT_EQ(reader.read(), Backlog::Read::Nothing);
  EXPECT_EQ(backlog.readable_end(), 1u);
  backlog.del(1, "a");
  EXPECT_EQ(reader.read(), Backlog::Read::Copied);
  EXPECT_EQ(seqs_of(reader.got), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(reader.from, 4u);
  EXPECT_EQ(reader.read(), Backlog::Read::Nothing);
}

// What a write log hands over once a round settled: the synced records as they are (without
// the log's markers), and a VOID record for each number whose write was taken back, so that the
// records after it are not held behind a gap for ever.
TEST(Backlog, ReleasedRoundsKeepSyncedRecordsAndVoidTheFailedOnes) {
  Backlog backlog(1 << 20, 1, nullptr, 7);
  Reader reader{backlog, 1, {}};
  std::vector<char> synced_round, failed_round, later_round;
  writelog::append_synced(synced_round, 4096);
  writelog::append_put(synced_round, 1, "a", "1");
  writelog::append_del(synced_round, 2, "b");
  writelog::append_put(failed_round, 3, "a", "taken back");
  writelog::append_clear(failed_round, 4);
  writelog::append_put(later_round, 5, "c", "5");
  // Rounds may settle in any order on the way: the later one waits for the failed one.
  backlog.release(synced_round, true);
  backlog.release(later_round, true);
  ASSERT_EQ(reader.read(), Backlog::Read::Copied);
  EXPECT_EQ(reader.from, 3u);
  EXPECT_EQ(reader.read(), Backlog::Read::Nothing);
  backlog.release(failed_round, false);
  ASSERT_EQ(reader.read(), Backlog::Read::Copied);
  EXPECT_EQ(reader.from, 6u);

  std::vector<std::string> got;
  for (std::span<const char> rest(reader.got); !rest.empty();) {
    auto r = writelog::decode(rest);
    ASSERT_EQ(r.status, writelog::Decoded::Whole);
    got.push_back(std::to_string(r.record.seq) + ":" +
                  std::to_string(static_cast<int>(r.record.kind)) + ":" +
                  std::string(r.record.key) + "=" + std::string(r.record.value));
    rest = rest.subspan(r.size);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1:1:a=1", "2:2:b=", "3:5:=", "4:5:=", "5:1:c=5"}));
}

TEST(Backlog, WritesFromManyThreadsComeOutInOrder) {
  Backlog backlog(64 << 20, 1, nullptr, 7);
  constexpr int THREADS = 8, PER_THREAD = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < PER_THREAD; ++i) {
        auto stamp = backlog.stamp();
        stamp.draw();
        backlog.put(stamp.seq(), "k", std::to_string(stamp.seq()));
      }
    });
  }
  Reader reader{backlog, 1, {}};
  // Collected while the writers run, so that many rounds meet gaps.
  while (reader.from <= THREADS * PER_THREAD) {
    reader.read();
    std::this_thread::yield();
  }
  for (auto& w : writers) w.join();
  const auto seqs = seqs_of(reader.got);
  ASSERT_EQ(seqs.size(), std::size_t{THREADS * PER_THREAD});
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1);
}

TEST(Backlog, AReadStopsAtItsBudgetOnARecordBoundary) {
  Backlog backlog(1 << 20, 1, nullptr, 7);
  const std::string value(100, 'v');
  for (std::uint64_t s = 1; s <= 10; ++s) backlog.put(s, "k", value);
  Reader reader{backlog, 1, {}};
  const std::size_t one = writelog::put_size(1, value.size());
  EXPECT_EQ(reader.read(3 * one), Backlog::Read::Copied);
  EXPECT_EQ(seqs_of(reader.got), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(reader.read(1), Backlog::Read::Copied);  // at least one record
  EXPECT_EQ(reader.from, 5u);
}

TEST(Backlog, OldRecordsGoOnceTheStoreIsFull) {
  // About 1 MiB per chunk: records of 64 KiB, a store of 2 MiB.
  Backlog backlog(2 << 20, 1, nullptr, 7);
  const std::string value(64 << 10, 'v');
  for (std::uint64_t s = 1; s <= 100; ++s) backlog.put(s, "k", value);
  backlog.collect_now();
  EXPECT_FALSE(backlog.holds(1));
  EXPECT_TRUE(backlog.holds(100));
  std::uint64_t from = 1;
  std::vector<char> out;
  EXPECT_EQ(backlog.read(from, out, 1 << 20), Backlog::Read::Gone);
  EXPECT_TRUE(out.empty());
  // What is held is every record from its oldest on.
  from = 100;
  while (backlog.holds(from - 1)) --from;
  Reader reader{backlog, from, {}};
  while (reader.read() == Backlog::Read::Copied) {
  }
  const auto seqs = seqs_of(reader.got);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.back(), 100u);
  EXPECT_EQ(seqs.size(), 100 - from + 1);
}

TEST(Backlog, ARestartDropsWhatWasHeldAndNumbersOnFromTheGivenRecord) {
  std::atomic<std::uint64_t> counter{1};
  Backlog backlog(1 << 20, 1, &counter, 7);
  EXPECT_EQ(backlog.term_line(), TermLine{});
  for (std::uint64_t seq = 1; seq <= 5; ++seq) backlog.put(seq, "k", "v");
  counter = 6;
  backlog.collect_now();
  backlog.put(7, "early", "past a gap");  // waits for 6, which never comes on this line
  backlog.collect_now();

  backlog.restart(4, 9, TermLine{2, 4, 1});
  EXPECT_EQ(counter.load(), 4u) << "the shared counter did not move to the new start";
  EXPECT_EQ(backlog.next_seq(), 4u);
  EXPECT_EQ(backlog.history(), 9u);
  EXPECT_EQ(backlog.term_line(), (TermLine{2, 4, 1}));
  EXPECT_FALSE(backlog.holds(3));
  std::uint64_t from = 4;
  std::vector<char> out;
  EXPECT_EQ(backlog.read(from, out, 1 << 20), Backlog::Read::Nothing)
      << "records of the old line are still readable";
  backlog.put(4, "a", "1");
  backlog.put(5, "b", "2");
  Reader reader{backlog, 4, {}};
  EXPECT_EQ(reader.read(), Backlog::Read::Copied);
  EXPECT_EQ(seqs_of(reader.got), (std::vector<std::uint64_t>{4, 5}));
  // 7 of the old line was dropped: it does not follow on from 6 of the new one.
  backlog.put(6, "c", "3");
  reader.got.clear();
  EXPECT_EQ(reader.read(), Backlog::Read::Copied);
  EXPECT_EQ(seqs_of(reader.got), (std::vector<std::uint64_t>{6}));
  EXPECT_EQ(backlog.readable_end(), 7u);
}

TEST(Backlog, NumbersWithTheGivenCounter) {
  std::atomic<std::uint64_t> counter{41};
  Backlog backlog(1 << 20, 1, &counter, 7);
  EXPECT_EQ(backlog.next_seq(), 41u);
  auto stamp = backlog.stamp();
  stamp.draw();
  EXPECT_EQ(stamp.seq(), 41u);
  EXPECT_EQ(counter.load(), 42u);
  EXPECT_FALSE(backlog.holds(40));  // nothing before the counter's start
  EXPECT_TRUE(backlog.holds(41));
}

}  // namespace
}  // namespace kord::replication
