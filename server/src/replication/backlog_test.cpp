// The backlog: records that arrive out of order are readable only in sequence order and only
// without a gap; a bounded store drops its oldest records and tells a late reader so.

#include "replication/backlog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <numeric>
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


TEST(Backlog, EveryOrderOfArrivalIsReadInSequenceOnceTheGapsFill) {
  // Each record collected on its own: after each one, what is readable ends at the first
  // number not yet put, whatever came before it and whatever waits above it.
  std::array<std::uint64_t, 5> order = {1, 2, 3, 4, 5};
  do {
    Backlog backlog(1 << 20, 1, nullptr, 7);
    Reader reader{backlog, 1, {}};
    std::vector<bool> put(order.size() + 2, false);
    for (std::uint64_t seq : order) {
      backlog.put(seq, "k", std::to_string(seq));
      put[seq] = true;
      reader.read();
      std::uint64_t first_missing = 1;
      while (put[first_missing]) ++first_missing;
      ASSERT_EQ(backlog.readable_end(), first_missing);
      ASSERT_EQ(reader.from, first_missing);
    }
    std::vector<std::uint64_t> want(order.size());
    std::iota(want.begin(), want.end(), 1);
    ASSERT_EQ(seqs_of(reader.got), want);
  } while (std::next_permutation(order.begin(), order.end()));
}

// A registered eventfd's count, read and reset (0: not written).
std::uint64_t take_count(int fd) {
  std::uint64_t n = 0;
  if (::read(fd, &n, sizeof n) != sizeof n) return 0;
  return n;
}

struct EventFd {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~EventFd() { ::close(fd); }
};

TEST(Backlog, OnlyASleepingSenderIsWrittenToAndNoneSleepsThroughWork) {
  Backlog backlog(1 << 20, 1, nullptr, 7);
  EventFd wake;
  ASSERT_GE(wake.fd, 0);
  backlog.subscribe(wake.fd);

  // Awake: new records and nudges cost no write.
  backlog.put(1, "a", "1");
  backlog.collect_now();
  backlog.nudge();
  EXPECT_EQ(take_count(wake.fd), 0u);
  // Work at `from` (a nudge, or readable records) keeps it from sleeping.
  EXPECT_TRUE(backlog.has_work(1));
  EXPECT_FALSE(backlog.sleep_begin(1));
  backlog.collect_if_nudged();
  EXPECT_TRUE(backlog.has_work(1));  // record 1 is readable
  EXPECT_FALSE(backlog.sleep_begin(1));
  EXPECT_FALSE(backlog.has_work(2));

  // Asleep at 2: a nudge wakes it, and so do new records.
  ASSERT_TRUE(backlog.sleep_begin(2));
  backlog.put(2, "b", "2");
  backlog.nudge();
  EXPECT_GT(take_count(wake.fd), 0u);
  backlog.collect_if_nudged();
  EXPECT_GT(take_count(wake.fd), 0u);
  backlog.sleep_end();
  EXPECT_TRUE(backlog.has_work(2));

  // Awake again: nothing is written.
  backlog.put(3, "c", "3");
  backlog.nudge();
  backlog.collect_if_nudged();
  EXPECT_EQ(take_count(wake.fd), 0u);
  backlog.unsubscribe(wake.fd);
}

TEST(Backlog, ASenderThatSleepsBetweenNudgesGetsEveryRecord) {
  // No collector: the records become readable only through the nudges, so a nudge that
  // neither wakes the sender nor is seen by it before it sleeps leaves its wait to time out.
  // The writers write in rounds, each begun once the sender has caught up and (mostly) gone
  // to sleep, so that every round starts against a sleeping sender.
  Backlog backlog(64 << 20, 1, nullptr, 7);
  EventFd wake;
  ASSERT_GE(wake.fd, 0);
  backlog.subscribe(wake.fd);
  constexpr int THREADS = 4, ROUNDS = 30, PER_ROUND = 100;
  constexpr std::uint64_t TOTAL = std::uint64_t{THREADS} * ROUNDS * PER_ROUND;
  std::atomic<std::uint64_t> progress{1};  // the sender's `from`
  std::atomic<bool> asleep{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&] {
      for (int round = 0; round < ROUNDS; ++round) {
        const std::uint64_t round_start = std::uint64_t{THREADS} * round * PER_ROUND + 1;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while ((progress.load() < round_start || !asleep.load()) &&
               std::chrono::steady_clock::now() < give_up) {
          std::this_thread::yield();
        }
        for (int i = 0; i < PER_ROUND; ++i) {
          auto stamp = backlog.stamp();
          stamp.draw();
          backlog.put(stamp.seq(), "k", "v");
          backlog.nudge();
        }
      }
    });
  }
  std::uint64_t from = 1;
  std::vector<char> got;
  int timeouts = 0, sleeps = 0;
  while (from <= TOTAL && timeouts == 0) {
    backlog.collect_if_nudged();
    if (backlog.read(from, got, 1 << 20) == Backlog::Read::Copied) {
      progress.store(from);
      continue;
    }
    if (!backlog.sleep_begin(from)) continue;
    ++sleeps;
    asleep.store(true);
    pollfd p{wake.fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 0) ++timeouts;
    asleep.store(false);
    backlog.sleep_end();
    take_count(wake.fd);
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(timeouts, 0);
  EXPECT_GT(sleeps, 0);
  const auto seqs = seqs_of(got);
  ASSERT_EQ(seqs.size(), TOTAL);
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1);
  backlog.unsubscribe(wake.fd);
}

}  // namespace
}  // namespace kord::replication
