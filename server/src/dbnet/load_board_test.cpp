#include "dbnet/load_board.h"

#include <gtest/gtest.h>

namespace kord::dbnet {
namespace {

constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t T0 = 1'000 * MS;  // a clock well past the board's zero stamps

// Drives one worker's windows with a fake busy clock.
struct WorkerClock {
  LoadBoard& board;
  std::size_t worker;
  std::int64_t busy = 0;

  struct Probe {
    WorkerClock& clock;
    std::int64_t busy_ns() { return clock.busy; }
  };
  std::optional<std::size_t> boundary(std::int64_t now, bool pipelined = false) {
    Probe probe{*this};
    return board.boundary(worker, now, probe, pipelined);
  }
  // One full 2 ms window at `permille` of a CPU, ending at `end`, with no move asked for on
  // the way (the boundary that closes it is the caller's).
  void spend(std::int64_t start, std::int64_t end, std::int64_t permille) {
    ASSERT_FALSE(boundary(start).has_value());
    busy += (end - start) * permille / 1000;
  }
  // The same window, closed at `end`: what that boundary asks for.
  std::optional<std::size_t> measure(std::int64_t start, std::int64_t end, std::int64_t permille) {
    spend(start, end, permille);
    return boundary(end);
  }
};

void place_n(LoadBoard& board, std::size_t n, std::int64_t now) {
  for (std::size_t i = 0; i < n; ++i) board.place(now);
}

// Without weighing newcomers every connection placed while the workers measure nothing goes
// to worker 0: the tests of moves below start from such a crowded worker.
constexpr LoadBoard::Policy PACKED{.newcomer = 0};

TEST(LoadBoard, NewConnectionsGoToTheFirstWorkerWithRoom) {
  LoadBoard board(3, PACKED);
  place_n(board, 5, T0);
  EXPECT_EQ(board.connections(0), 5u);
  EXPECT_EQ(board.connections(1), 0u);

  // Worker 0 measures itself at 80 %: above the room mark, so newcomers go to worker 1.
  WorkerClock w0{board, 0};
  w0.spend(T0, T0 + 2 * MS, 800);
  EXPECT_FALSE(w0.boundary(T0 + 2 * MS).has_value());
  EXPECT_EQ(board.load(0, T0 + 2 * MS), 800u);
  EXPECT_EQ(board.place(T0 + 2 * MS), 1u);

  // Both full: the least loaded one is chosen.
  WorkerClock w1{board, 1};
  WorkerClock w2{board, 2};
  w1.spend(T0, T0 + 2 * MS, 780);
  w2.spend(T0, T0 + 2 * MS, 890);
  w1.boundary(T0 + 2 * MS);
  w2.boundary(T0 + 2 * MS);
  EXPECT_EQ(board.place(T0 + 2 * MS), 1u);
  EXPECT_EQ(board.connections(1), 2u);

  board.left(1);
  EXPECT_EQ(board.connections(1), 1u);
}

// A burst of connections while every worker is idle: each newcomer weighs 400 until its worker
// has measured it, so a worker with one (400 + 400 is no longer below the room mark of 750)
// sends the next elsewhere, and once all have newcomers they are dealt out in turn.
TEST(LoadBoard, ABurstOnIdleWorkersIsSpreadOverThem) {
  struct Case {
    std::size_t workers;
    std::size_t burst;
    std::vector<std::uint32_t> counts;
  };
  const Case cases[] = {
      {4, 3, {1, 1, 1, 0}},
      {4, 4, {1, 1, 1, 1}},
      {4, 10, {3, 3, 2, 2}},
      {2, 50, {25, 25}},
      {15, 50, {4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.burst << " connections on " << c.workers << " workers");
    LoadBoard board(c.workers);
    for (std::size_t i = 0; i < c.burst; ++i) board.place(T0 + static_cast<std::int64_t>(i) * 1000);
    for (std::size_t w = 0; w < c.workers; ++w) EXPECT_EQ(board.connections(w), c.counts[w]) << w;
  }
}

// A newcomer weighs on its worker until a window that began after it came has been measured:
// the window in progress when it came does not speak for it.
TEST(LoadBoard, NewcomersWeighUntilAWindowOfTheirOwnIsMeasured) {
  LoadBoard board(2);
  WorkerClock w0{board, 0};
  w0.spend(T0, T0 + 2 * MS, 100);  // opens a window
  EXPECT_EQ(board.place(T0 + MS), 0u);
  EXPECT_EQ(board.newcomers(0, T0 + MS), 1u);
  EXPECT_EQ(board.place(T0 + MS), 1u);  // 400 + 400 leaves no room on worker 0

  // The window that was open when it came closes at 10 %: the newcomer still weighs.
  EXPECT_FALSE(w0.boundary(T0 + 2 * MS).has_value());
  EXPECT_EQ(board.newcomers(0, T0 + 2 * MS), 1u);
  EXPECT_EQ(board.place(T0 + 2 * MS), 1u);

  // The next window has measured it: worker 0 (at 20 %) has room again.
  w0.busy += 2 * MS * 2 / 10;
  EXPECT_FALSE(w0.boundary(T0 + 4 * MS).has_value());
  EXPECT_EQ(board.newcomers(0, T0 + 4 * MS), 0u);
  EXPECT_EQ(board.place(T0 + 4 * MS), 0u);
}

// A newcomer that never sends a request leaves no window to measure it: two windows after the
// last placement its worker takes connections again.
TEST(LoadBoard, NewcomersThatStaySilentStopWeighing) {
  LoadBoard board(2);
  EXPECT_EQ(board.place(T0), 0u);
  EXPECT_EQ(board.place(T0), 1u);
  EXPECT_EQ(board.newcomers(0, T0 + 4 * MS), 1u);
  EXPECT_EQ(board.newcomers(0, T0 + 4 * MS + 1), 0u);
  EXPECT_EQ(board.place(T0 + 4 * MS + 1), 0u);
  EXPECT_EQ(board.connections(0), 2u);
}

TEST(LoadBoard, AWorkerSilentForTwoWindowsCountsAsIdle) {
  LoadBoard board(2);
  WorkerClock w0{board, 0};
  w0.measure(T0, T0 + 2 * MS, 1000);
  EXPECT_EQ(board.load(0, T0 + 5 * MS), 1000u);
  EXPECT_EQ(board.load(0, T0 + 7 * MS), 0u);
  EXPECT_EQ(board.place(T0 + 7 * MS), 0u);
}

TEST(LoadBoard, ABusyWorkerGivesConnectionsToWorkersWithRoom) {
  LoadBoard board(3, PACKED);
  place_n(board, 10, T0);
  WorkerClock w0{board, 0};
  WorkerClock w1{board, 1};
  w0.spend(T0, T0 + 2 * MS, 1000);
  w1.spend(T0, T0 + 2 * MS, 600);
  const std::int64_t now = T0 + 2 * MS;
  w1.boundary(now);

  // Each of the ten carries a tenth (100) of worker 0's load. Worker 1 (600) has room for one;
  // the next goes to the idle worker 2, and then worker 0, at 800, is no longer busy.
  EXPECT_EQ(w0.boundary(now), std::optional<std::size_t>(1));
  EXPECT_EQ(board.load(1, now), 700u);
  EXPECT_EQ(w0.boundary(now), std::optional<std::size_t>(2));
  EXPECT_EQ(board.load(2, now), 100u);
  EXPECT_EQ(board.load(0, now), 800u);
  EXPECT_FALSE(w0.boundary(now).has_value());
  EXPECT_EQ(board.connections(0), 8u);
  EXPECT_EQ(board.connections(1), 1u);
  EXPECT_EQ(board.connections(2), 1u);
}

// A nearly idle worker gathers its connections onto another only while all workers together
// leave at least one and a half CPUs idle: packing pays only while CPUs sit idle, and when the
// workers need nearly all of them a few packed workers get less than all of them. What else
// runs on the machine (a load generator's threads) does not count.
TEST(LoadBoard, ANearlyIdleWorkerGathersOnlyWhileTheWorkersLeaveCpusIdle) {
  struct Case {
    const char* name;
    std::int64_t others;  // the load of workers 2 and 3, in thousandths
    bool gathers;
  };
  // Workers 0 and 1 add 500 and 100: with four workers the sum may reach 2500.
  const Case cases[] = {
      {"the other workers idle", 0, true},
      {"the other workers nearly full, at the mark", 950, true},
      {"the other workers full", 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadBoard board(4, PACKED);
    WorkerClock w0{board, 0};
    WorkerClock w1{board, 1};
    WorkerClock w2{board, 2};
    WorkerClock w3{board, 3};
    const std::int64_t first = T0 + 2 * MS;
    const std::int64_t second = T0 + 4 * MS;
    w0.measure(T0, first, 800);
    w2.measure(T0, first, c.others);
    w3.measure(T0, first, c.others);
    place_n(board, 2, first);  // worker 0 is full, workers 2 and 3 later: both go to worker 1
    ASSERT_EQ(board.connections(1), 2u);
    w1.spend(first, second, 100);
    w0.busy += 2 * MS / 2;  // worker 0 drops to 50 %: room for a connection of 50
    w2.busy += 2 * MS * c.others / 1000;
    w3.busy += 2 * MS * c.others / 1000;
    ASSERT_FALSE(w0.boundary(second).has_value());
    ASSERT_FALSE(w2.boundary(second).has_value());
    ASSERT_FALSE(w3.boundary(second).has_value());
    const auto moved = w1.boundary(second);
    EXPECT_EQ(moved, c.gathers ? std::optional<std::size_t>(0) : std::nullopt);
    EXPECT_EQ(board.connections(1), c.gathers ? 1u : 2u);
  }
}

// A busy worker hands connections on even while the workers leave no CPU idle: one thread
// holding them all would get one share of a crowded machine's CPUs, where the threads they
// move to get more.
TEST(LoadBoard, ABusyWorkerHandsConnectionsOnWhileNoCpuIsSpare) {
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelining" : "one request per read");
    LoadBoard board(2, PACKED);
    place_n(board, 4, T0);
    WorkerClock w0{board, 0};
    w0.spend(T0, T0 + 2 * MS, 1000);
    EXPECT_EQ(w0.boundary(T0 + 2 * MS, pipelined), std::optional<std::size_t>(1));
    EXPECT_EQ(board.connections(1), 1u);
  }
}

// Pipelining connections queue their batches behind each other's: they leave a half-busy
// worker that they share, one to each nearly idle worker per window, where light connections
// at the same load stay packed.
TEST(LoadBoard, PipeliningConnectionsSpreadOnePerWorker) {
  LoadBoard board(4, PACKED);
  place_n(board, 4, T0);
  WorkerClock w0{board, 0};
  w0.spend(T0, T0 + 2 * MS, 600);
  const std::int64_t now = T0 + 2 * MS;
  EXPECT_FALSE(w0.boundary(now).has_value());  // 60 %: light connections stay

  // Each carries 150; every idle worker takes one and is then full for this window. Worker 0
  // gives away connections while it stays at or above 50 %: 600, then 450.
  EXPECT_EQ(w0.boundary(now, true), std::optional<std::size_t>(1));
  EXPECT_EQ(board.load(1, now), 300u);
  EXPECT_FALSE(w0.boundary(now, true).has_value());  // 450: below the pipelining mark
  EXPECT_EQ(board.connections(0), 3u);

  // The next window, still at 60 %, spreads two more, to workers 2 and 3.
  w0.busy += 2 * MS * 6 / 10;
  const std::int64_t later = T0 + 4 * MS;
  EXPECT_EQ(w0.boundary(later, true), std::optional<std::size_t>(2));
  EXPECT_FALSE(w0.boundary(later, true).has_value());  // 400 after one move
  w0.busy += 2 * MS * 6 / 10;
  EXPECT_EQ(w0.boundary(T0 + 6 * MS, true), std::optional<std::size_t>(3));
  EXPECT_EQ(board.connections(0), 1u);

  // A worker below the gathering mark does not gather a pipelining connection.
  WorkerClock w3{board, 3};
  w3.spend(T0 + 6 * MS, T0 + 8 * MS, 200);
  EXPECT_FALSE(w3.boundary(T0 + 8 * MS, true).has_value());
}

// A worker whose pipelining connections are no more than an even share of all keeps them
// however busy it is: a move would only leave another worker holding more, and it stalls the
// connection's pipeline.
TEST(LoadBoard, PipeliningConnectionsStayOnAWorkerHoldingItsShare) {
  LoadBoard board(2, PACKED);
  WorkerClock w0{board, 0};
  WorkerClock w1{board, 1};
  place_n(board, 2, T0);  // both idle: worker 0
  w0.measure(T0, T0 + 2 * MS, 800);
  place_n(board, 2, T0 + 2 * MS);  // worker 0 is full: both go to worker 1
  w1.measure(T0 + 2 * MS, T0 + 4 * MS, 100);
  w0.spend(T0 + 2 * MS, T0 + 4 * MS, 1000);
  EXPECT_FALSE(w0.boundary(T0 + 4 * MS, true).has_value());  // 2 of 4 on 2 workers
  // With one of worker 1's gone, worker 0 holds 2 of 3: more than its share of 2 (rounded up)?
  // No; with both gone it holds 2 of 2 and hands one on.
  board.left(1);
  EXPECT_FALSE(w0.boundary(T0 + 4 * MS, true).has_value());
  board.left(1);
  EXPECT_EQ(w0.boundary(T0 + 4 * MS, true), std::optional<std::size_t>(1));
}

TEST(LoadBoard, ALoneBusyConnectionStaysWhereItIs) {
  LoadBoard board(2, PACKED);
  board.place(T0);
  WorkerClock w0{board, 0};
  w0.spend(T0, T0 + 2 * MS, 1000);
  EXPECT_FALSE(w0.boundary(T0 + 2 * MS).has_value());
  EXPECT_EQ(board.connections(0), 1u);
}

// Light connections on a nearly idle worker join a lower worker that is in use and keeps
// plenty of room; a worker that is neither nearly idle nor busy keeps what it has.
TEST(LoadBoard, ANearlyIdleWorkerGivesItsConnectionsToALowerOneInUse) {
  LoadBoard board(3);
  WorkerClock w0{board, 0};
  WorkerClock w1{board, 1};
  WorkerClock w2{board, 2};
  const std::int64_t first = T0 + 2 * MS;
  const std::int64_t second = T0 + 4 * MS;
  w0.measure(T0, first, 800);
  w1.measure(T0, first, 800);
  place_n(board, 2, first);  // workers 0 and 1 are full: both go to worker 2
  EXPECT_EQ(board.connections(2), 2u);

  w0.busy += 2 * MS * 8 / 10;  // worker 0 stays at 80 %, worker 1 drops to 30 %
  w1.busy += 2 * MS * 3 / 10;
  w2.spend(first, second, 100);
  w0.boundary(second);
  w1.boundary(second);

  // Each of worker 2's connections carries 50; worker 0 (800) is too full to gather onto.
  EXPECT_EQ(w2.boundary(second), std::optional<std::size_t>(1));
  EXPECT_EQ(board.load(1, second), 350u);
  EXPECT_EQ(w2.boundary(second), std::optional<std::size_t>(1));
  EXPECT_EQ(board.connections(2), 0u);
  EXPECT_EQ(board.connections(1), 2u);

  // Worker 1, at 400 with them, is in the middle band: it keeps both.
  w1.busy += 2 * MS * 4 / 10;
  EXPECT_FALSE(w1.boundary(T0 + 6 * MS).has_value());
  EXPECT_EQ(board.connections(1), 2u);
}

// A connection's first boundaries come before its pipelining is known: a worker that was just
// given connections gathers none of them before a window has measured them, or a burst of
// pipelining clients would be packed onto the lowest workers as it arrives.
TEST(LoadBoard, NewcomersAreNotGatheredBeforeTheyAreMeasured) {
  LoadBoard board(2);
  WorkerClock w0{board, 0};
  WorkerClock w1{board, 1};
  w1.spend(T0, T0 + 2 * MS, 100);  // worker 1's window opens before the connections come
  w0.measure(T0, T0 + 2 * MS, 100);
  EXPECT_EQ(board.place(T0 + 2 * MS), 0u);
  EXPECT_EQ(board.place(T0 + 2 * MS), 1u);
  EXPECT_EQ(board.place(T0 + 2 * MS), 1u);  // 100 + 400 leaves worker 0 no room for another

  // Worker 1's window in progress when they came closes at 10 %: they are still newcomers.
  w0.busy += 2 * MS / 10;
  EXPECT_FALSE(w0.boundary(T0 + 4 * MS).has_value());
  EXPECT_FALSE(w1.boundary(T0 + 2 * MS).has_value());
  EXPECT_EQ(board.connections(1), 2u);

  // The next window has measured them at 10 %: light, so worker 1 gathers onto worker 0.
  w1.busy += 2 * MS / 10;
  EXPECT_EQ(w1.boundary(T0 + 4 * MS), std::optional<std::size_t>(0));
}

// Gathering onto an idle worker would only trade one idle worker for another.
TEST(LoadBoard, NothingGathersOntoAnIdleWorker) {
  LoadBoard board(2);
  WorkerClock w0{board, 0};
  WorkerClock w1{board, 1};
  w0.measure(T0, T0 + 2 * MS, 800);
  place_n(board, 2, T0 + 2 * MS);
  EXPECT_EQ(board.connections(1), 2u);
  // Worker 0 falls silent (idle); worker 1 runs at 10 %.
  w1.spend(T0 + 6 * MS, T0 + 8 * MS, 100);
  EXPECT_FALSE(w1.boundary(T0 + 8 * MS).has_value());
  EXPECT_EQ(board.connections(1), 2u);
}

// A worker that falls silent while it holds connections (its thread waits for a CPU, or its
// clients pause) keeps its last load: only one without connections counts as idle, so a
// preempted worker on a machine short of CPUs does not draw connections.
TEST(LoadBoard, ASilentWorkerWithConnectionsKeepsItsLastLoad) {
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelining" : "one request per read");
    LoadBoard board(2, PACKED);
    WorkerClock w0{board, 0};
    WorkerClock w1{board, 1};
    place_n(board, 2, T0);  // both idle: worker 0
    w0.measure(T0, T0 + 2 * MS, 800);
    place_n(board, 2, T0 + 2 * MS);  // worker 0 is full: both go to worker 1
    ASSERT_EQ(board.connections(1), 2u);
    w1.measure(T0 + 2 * MS, T0 + 4 * MS, 600);
    // Worker 1 falls silent from T0 + 4 ms; worker 0, at 100 %, finds no room on it.
    w0.spend(T0 + 4 * MS, T0 + 10 * MS, 1000);
    EXPECT_FALSE(w0.boundary(T0 + 10 * MS, pipelined).has_value());
    EXPECT_EQ(board.load(1, T0 + 10 * MS), 600u);
    // Once worker 1's connections have left, it is idle and takes one (after the window that
    // worker 0 waits when it found no room).
    board.left(1);
    board.left(1);
    EXPECT_EQ(board.load(1, T0 + 10 * MS), 0u);
    w0.busy += 2 * MS;
    EXPECT_EQ(w0.boundary(T0 + 12 * MS, pipelined), std::optional<std::size_t>(1));
  }
}

TEST(LoadBoard, WithNoRoomAnywhereNothingMovesUntilAWorkerHasRoom) {
  LoadBoard board(2, PACKED);
  place_n(board, 2, T0);
  WorkerClock w0{board, 0};
  WorkerClock w1{board, 1};
  w0.spend(T0, T0 + 2 * MS, 1000);
  w1.measure(T0, T0 + 2 * MS, 900);
  EXPECT_FALSE(w0.boundary(T0 + 2 * MS).has_value());
  EXPECT_FALSE(w0.boundary(T0 + 3 * MS).has_value());
  EXPECT_EQ(board.connections(0), 2u);

  // Worker 1 falls silent and so counts as idle; worker 0, still fully busy, now sheds.
  w0.busy += 5 * MS;
  EXPECT_EQ(w0.boundary(T0 + 7 * MS), std::optional<std::size_t>(1));
}

TEST(LoadBoard, SharesMovedToAnIdleWorkerSurviveItsIdleWindow) {
  LoadBoard board(2, PACKED);
  place_n(board, 2, T0);
  WorkerClock w0{board, 0};
  WorkerClock w1{board, 1};
  w1.boundary(T0);  // worker 1 opened a window long ago and then idled
  w0.spend(T0 + 20 * MS, T0 + 22 * MS, 1000);
  EXPECT_EQ(w0.boundary(T0 + 22 * MS), std::optional<std::size_t>(1));
  EXPECT_EQ(board.load(1, T0 + 22 * MS), 500u);

  // Worker 1's first boundary closes a 22 ms window that was almost all idle; the share it was
  // given stands until a window of its own has been measured.
  w1.busy += MS / 10;
  EXPECT_FALSE(w1.boundary(T0 + 22 * MS + 1).has_value());
  EXPECT_EQ(board.load(1, T0 + 22 * MS + 1), 500u);
  w1.busy += MS / 5;
  w1.boundary(T0 + 24 * MS + 1);
  EXPECT_EQ(board.load(1, T0 + 24 * MS + 1), 100u);
}

}  // namespace
}  // namespace kord::dbnet
