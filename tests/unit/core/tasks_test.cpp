/*
 * Drives the coroutine building blocks on real Asio loops: stop signal, bounded queue, deadlines,
 * ticker, failure handling of tasks, and backoff. The tests hand a coroutine lambda to runLoop,
 * which runs it on one thread until the loop has no work left, so helpers share plain locals by
 * reference without locks. Short real timers trigger the cancellations, while the ticker and
 * backoff tests install a manual clock and check the sleeps it recorded. A helper spawned detached
 * has to finish before the body returns, because it refers to the body's locals.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "core/backoff.hpp"
#include "core/queue.hpp"
#include "core/tasks.hpp"
#include "core/ticker.hpp"
#include "support/loop.hpp"
#include "support/manual_clock.hpp"

namespace hl {
namespace {

using namespace std::chrono_literals;

// Runs one coroutine to completion on a fresh loop.
template <class F>
void runLoop(F&& body) {
  asio::io_context ioc;
  bool done = false;
  // The closure behind body lives until runLoop returns, so the coroutine may use its captures
  // throughout. An exception is rethrown out of run() and fails the test; a coroutine left
  // suspended with no pending work lets run() return with done still false.
  asio::co_spawn(ioc, std::forward<F>(body)(ioc), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  ioc.run();
  EXPECT_TRUE(done);
}

TEST(StopSignal, WaitersWakeAndLaterWaitsReturnAtOnce) {
  runLoop([](asio::io_context& ioc) -> awaitable<void> {
    StopSignal stop(ioc.get_executor());
    int woke = 0;
    auto waiter = [&]() -> awaitable<void> {
      co_await stop.wait();
      ++woke;
    };
    asio::co_spawn(ioc, waiter(), asio::detached);
    asio::co_spawn(ioc, waiter(), asio::detached);
    // One turn through the loop lets both waiters start and suspend, so the zero below shows that
    // wait() really blocks.
    co_await asio::post(ioc, asio::use_awaitable);
    EXPECT_EQ(woke, 0);
    stop.stop();
    // Waking may take more than one hop through the loop, hence two turns before counting.
    co_await asio::post(ioc, asio::use_awaitable);
    co_await asio::post(ioc, asio::use_awaitable);
    EXPECT_EQ(woke, 2);
    co_await stop.wait();  // already stopped: no wait
    EXPECT_TRUE(stop.stopped());
  });
}

TEST(Queue, WaitingPutGivesUpAtStop) {
  runLoop([](asio::io_context& ioc) -> awaitable<void> {
    StopSignal stop(ioc.get_executor());
    Queue<int> q(ioc.get_executor(), 1);
    EXPECT_TRUE(trySend(q, 1));
    EXPECT_FALSE(trySend(q, 2));  // full: dropped
    asio::steady_timer t(ioc, 20ms);
    t.async_wait([&](auto) { stop.stop(); });
    // The queue holds its one value, so this put waits until the timer stops the service after 20
    // ms and then reports false.
    EXPECT_FALSE(co_await sendOrStop(q, stop, 3));
    EXPECT_FALSE(co_await receiveOrStop(q, stop));  // stopped: nothing taken
    // Only the first value is there; the abandoned put left nothing behind.
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.tryPop(), 1);
  });
}

TEST(Queue, WaitingPutCompletesWhenRoomAppears) {
  runLoop([](asio::io_context& ioc) -> awaitable<void> {
    StopSignal stop(ioc.get_executor());
    Queue<int> q(ioc.get_executor(), 1);
    EXPECT_TRUE(trySend(q, 1));
    std::vector<int> got;
    auto consumer = [&]() -> awaitable<void> {
      // A receive ended by a stop would show up as -1 and break the comparison below.
      for (int i = 0; i < 3; ++i) got.push_back((co_await receiveOrStop(q, stop)).value_or(-1));
    };
    asio::co_spawn(ioc, consumer(), asio::detached);
    EXPECT_TRUE(co_await sendOrStop(q, stop, 2));
    EXPECT_TRUE(co_await sendOrStop(q, stop, 3));
    while (got.size() < 3) co_await asio::post(ioc, asio::use_awaitable);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));  // one producer's values keep their order
  });
}

TEST(Queue, RaceLostReceiveTakesNothing) {
  runLoop([](asio::io_context& ioc) -> awaitable<void> {
    StopSignal stop(ioc.get_executor());
    Queue<int> q(ioc.get_executor(), 4);
    asio::steady_timer t(ioc, 10ms);
    // The || operator cancels the loser and waits for it to end before it yields; index 0 would be
    // the receive, index 1 the timer.
    auto r = co_await (receiveOrStop(q, stop) || t.async_wait(kUseTuple));
    EXPECT_EQ(r.index(), 1u);  // the timer won
    EXPECT_TRUE(trySend(q, 7));
    EXPECT_EQ(q.size(), 1u);
    auto v = co_await receiveOrStop(q, stop);
    EXPECT_EQ(v, 7);  // the cancelled receive did not swallow it
  });
}

TEST(Deadline, TimesOutAndCancels) {
  runLoop([](asio::io_context& ioc) -> awaitable<void> {
    StopSignal stop(ioc.get_executor());
    // Ignores the timer's error and returns 1 even when cancelled, so the error messages checked
    // below can come only from runUnder.
    auto forever = [&]() -> awaitable<Result<int>> {
      asio::steady_timer t(ioc, 1h);
      co_await t.async_wait(kUseTuple);
      co_return 1;
    };
    auto quick = []() -> awaitable<Result<int>> { co_return 42; };

    auto r = co_await runUnder(background(stop).withTimeout(20ms), forever());
    EXPECT_EQ(r ? "" : r.error().msg, "context deadline exceeded");

    // The hour-long deadline has to be dropped once quick finishes: a timer still pending would
    // keep runLoop's run() from returning.
    auto ok = co_await runUnder(background(stop).withTimeout(1h), quick());
    EXPECT_EQ(ok.value_or(0), 42);

    asio::steady_timer t(ioc, 10ms);
    t.async_wait([&](auto) { stop.stop(); });
    auto c = co_await runUnder(background(stop), forever());
    EXPECT_EQ(c ? "" : c.error().msg, "context canceled");
  });
}

// The bound of socket operations: the stop signal and the deadline end the operation
// through its abort only, and only while it runs.
TEST(Deadline, IoBoundEndsTheOperationThroughItsAbort) {
  runLoop([](asio::io_context& ioc) -> awaitable<void> {
    StopSignal stop(ioc.get_executor());
    // Plays the part of a socket: cancelling it makes the pending wait complete with an error, as
    // closing a socket would.
    asio::steady_timer op(ioc);
    int aborts = 0;
    auto abort = [&] {
      ++aborts;
      op.cancel();
    };
    auto waitOp = [&]() -> awaitable<Result<int>> {
      op.expires_after(1h);
      auto [ec] = co_await op.async_wait(kUseTuple);
      // This text never reaches the caller in the cases below: guardIo reports why the operation
      // was ended, not the error the abort produced.
      if (ec) co_return fail("aborted");
      co_return 1;
    };
    auto quick = []() -> awaitable<Result<int>> { co_return 42; };

    auto late = co_await guardIo(background(stop).withTimeout(20ms), abort, waitOp());
    EXPECT_EQ(late ? "" : late.error().msg, "context deadline exceeded");
    EXPECT_EQ(aborts, 1);

    auto ok = co_await guardIo(background(stop).withTimeout(20ms), abort, quick());
    EXPECT_EQ(ok.value_or(0), 42);
    asio::steady_timer pause(ioc, 40ms);  // the finished bound's deadline passes unused
    co_await pause.async_wait(kUseTuple);
    EXPECT_EQ(aborts, 1);

    asio::steady_timer t(ioc, 10ms);
    t.async_wait([&](auto) { stop.stop(); });
    auto c = co_await guardIo(background(stop), abort, waitOp());
    EXPECT_EQ(c ? "" : c.error().msg, "context canceled");
    EXPECT_EQ(aborts, 2);

    // The signal is already raised, so the result is an error even though quick would give 42, and
    // the abort is not called because no operation is under way.
    auto already = co_await guardIo(background(stop), abort, quick());
    EXPECT_EQ(already ? "" : already.error().msg, "context canceled");
    EXPECT_EQ(aborts, 2);
  });
}

TEST(Ticker, BusyTaskDoesNotPileUpTicks) {
  test::ManualClock clk;
  test::ClockScope scope(&clk);
  runLoop([&](asio::io_context& ioc) -> awaitable<void> {
    StopSignal stop(ioc.get_executor());
    Ticker ticker(1s);
    EXPECT_TRUE(co_await ticker.tick(stop));
    EXPECT_EQ(clk.sleeps.back(), 1s);
    // Several 1 s ticks fall due in this time. Only one of them is made up for; the others are
    // skipped, so a slow task is not followed by a burst.
    clk.advance(3500ms);  // busy for three and a half periods
    EXPECT_TRUE(co_await ticker.tick(stop));
    EXPECT_LE(clk.sleeps.back(), 0ns);  // one overdue tick fires at once …
    EXPECT_TRUE(co_await ticker.tick(stop));
    EXPECT_EQ(clk.sleeps.back(), 1s);  // … and the next is a full period later
    stop.stop();
    EXPECT_FALSE(co_await ticker.tick(stop));
  });
}

TEST(TaskGroup, AnEscapedExceptionIsLoggedAndStopsTheService) {
  test::LogCapture log;
  runLoop([&](asio::io_context& ioc) -> awaitable<void> {
    StopSignal stop(ioc.get_executor());
    TaskGroup tasks(stop);
    auto quiet = []() -> awaitable<void> { co_return; };
    // The co_return after the throw is never reached, but it makes the lambda a coroutine: the
    // exception then arises when the task runs and goes to its completion handler, not to the code
    // that calls boom().
    auto boom = []() -> awaitable<void> {
      throw std::runtime_error("index out of range");
      co_return;
    };
    // The group does not start tasks itself; it learns of their end through done(). A null
    // exception is a normal end, which neither stops the service nor logs a line.
    asio::co_spawn(ioc, quiet(), [&](std::exception_ptr e) { tasks.done("quiet", e); });
    co_await asio::post(ioc, asio::use_awaitable);
    EXPECT_FALSE(stop.stopped());
    asio::co_spawn(ioc, boom(), [&](std::exception_ptr e) { tasks.done("orders a1", e); });
    // Returns only because done() raised the signal on the exception.
    co_await stop.wait();
    EXPECT_TRUE(tasks.failed());
  });
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "hyperliquid: task orders a1: index out of range");
}

TEST(Backoff, HugeConfiguredValuesSaturateInsteadOfOverflowing) {
  test::FixedRandom rnd;
  rnd.value = 0.999;  // the largest jitter
  test::RandomScope rscope(&rnd);
  struct Case {
    int64_t base, cap;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  // The first three cases come close to the int64 limit of about 9.22e18: growing 3e18 twice by
  // doubling would give 12e18, and jitter alone lifts the maximum past it. The last case has
  // ordinary values, to show that the cap is reached there too.
  for (auto c : {Case{max, max}, Case{max / 3, max}, Case{3'000'000'000'000'000'000, 8'000'000'000'000'000'000},
                 Case{20, 50}}) {
    test::ManualClock clk;
    test::ClockScope scope(&clk);
    runLoop([&](asio::io_context& ioc) -> awaitable<void> {
      StopSignal stop(ioc.get_executor());
      Backoff b(c.base, c.cap);
      for (int i = 0; i < 3; ++i) {
        co_await b.wait(stop);
        // The delay stays between the base and the cap after each wait; a wrapped sum would turn
        // negative and fall below the base.
        EXPECT_LE(b.current(), c.cap);
        EXPECT_GE(b.current(), std::min(c.base, c.cap));
      }
      EXPECT_EQ(b.current(), c.cap);
    });
    for (auto d : clk.sleeps) {
      EXPECT_GT(d.count(), 0) << c.base;  // never a wait that collapsed to nothing
    }
    if (c.cap == 50) {
      // Jitter is applied after the cap, so a sleep can exceed it: 0.9 + 0.2 * 0.999 = 1.0998,
      // times 50 is 54.99, cut to 54 ms.
      EXPECT_EQ(clk.sleeps.back(), std::chrono::milliseconds(static_cast<int64_t>((0.9 + 0.2 * 0.999) * 50)));
    }
  }
}

}  // namespace
}  // namespace hl
