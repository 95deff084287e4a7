/*
 * Drives SignalSender and Terminator on one io_context that the test thread runs itself. The tests
 * subscribe, start wait_once as a detached coroutine and then release or cancel. poll runs only
 * what is ready, so it can show a wait still pending, while run goes on until no work is left.
 */
#include "dbnet/terminator.h"

#include <thread>

#include <gtest/gtest.h>

namespace kord::dbnet {
namespace {

// A task that waits for the signal once and records what it saw.
struct Waiter {
  Terminator terminator;
  int completions = 0;
  bool terminated_after = false;
};

// Holds the waiter by reference, so a Waiter must outlive its coroutine; the tests run the context
// to the end first.
asio::awaitable<void> wait_once(Waiter& w) {
  co_await w.terminator.receive_signal();
  ++w.completions;
  w.terminated_after = w.terminator.terminated();
}

class TerminatorTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  // Must stay declared after ctx, whose executor it takes when the fixture is built.
  SignalSender sender = SignalSender::create(ctx.get_executor());

  void spawn_wait(Waiter& w) { asio::co_spawn(ctx, wait_once(w), asio::detached); }
};

TEST_F(TerminatorTest, ReleasingTheLastSenderCompletesTheWait) {
  Waiter w{sender.subscribe()};
  spawn_wait(w);
  ctx.poll();
  EXPECT_EQ(w.completions, 0);
  EXPECT_FALSE(w.terminator.terminated());

  sender.release();
  ctx.run();
  EXPECT_EQ(w.completions, 1);
  EXPECT_TRUE(w.terminated_after);
  EXPECT_TRUE(w.terminator.terminated());
}

TEST_F(TerminatorTest, ReleasingOneOfTwoSendersGivesNoSignal) {
  // The copy counts as a holder of its own, so the signal needs both releases.
  SignalSender second = sender;
  Waiter w{sender.subscribe()};
  spawn_wait(w);

  sender.release();
  ctx.poll();
  EXPECT_EQ(w.completions, 0);
  EXPECT_FALSE(w.terminator.terminated());

  second.release();
  ctx.run();
  EXPECT_EQ(w.completions, 1);
  EXPECT_TRUE(w.terminator.terminated());
}

TEST_F(TerminatorTest, EverySubscriberSeesTheSignalAndASecondWaitCompletesAtOnce) {
  Waiter a{sender.subscribe()};
  Waiter b{sender.subscribe()};
  spawn_wait(a);
  spawn_wait(b);
  sender.release();
  ctx.run();
  ASSERT_EQ(a.completions, 1);
  ASSERT_EQ(b.completions, 1);

  // A run that ends for lack of work leaves the context stopped; without restart the next run
  // would return at once and completions would stay 1.
  ctx.restart();
  spawn_wait(a);
  ctx.run();
  EXPECT_EQ(a.completions, 2);
  EXPECT_TRUE(a.terminated_after);
}

TEST_F(TerminatorTest, ASubscriptionMadeBeforeTheSignalButWaitingAfterItSeesIt) {
  Waiter w{sender.subscribe()};
  sender.release();
  ctx.poll();
  ctx.restart();
  spawn_wait(w);
  ctx.run();
  EXPECT_EQ(w.completions, 1);
  EXPECT_TRUE(w.terminated_after);
}

TEST_F(TerminatorTest, ACancelledWaitIsNotTheSignal) {
  Waiter w{sender.subscribe()};
  asio::cancellation_signal cancel;
  asio::co_spawn(ctx, wait_once(w), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  ctx.poll();
  // The cancelled wait returns normally instead of throwing, so completions still reaches 1 and
  // only terminated() tells the two endings apart.
  cancel.emit(asio::cancellation_type::terminal);
  ctx.run();
  EXPECT_EQ(w.completions, 1);
  EXPECT_FALSE(w.terminated_after);
  EXPECT_FALSE(w.terminator.terminated());
  EXPECT_TRUE(sender.held());
}

TEST_F(TerminatorTest, TheSignalCrossesThreads) {
  // Senders and subscribers live on different threads in the server.
  Waiter w{sender.subscribe()};
  spawn_wait(w);
  ctx.poll();
  // The wait is already pending when the last sender is released on the other thread; run then
  // resumes it here.
  std::thread releaser([s = std::move(sender)]() mutable { s.release(); });
  releaser.join();
  ctx.run();
  EXPECT_EQ(w.completions, 1);
  EXPECT_TRUE(w.terminator.terminated());
}

}  // namespace
}  // namespace kord::dbnet
