#pragma once
// A clock for tests: time moves only when a sleep asks it to, and every sleep is
// recorded, so back-off and tickers are checked without waiting.

#include <vector>

#include "core/clock.hpp"

namespace hl::test {

class ManualClock : public Clock {
 public:
  int64_t wall = 1'700'000'000'000'000'000;
  TimePoint mono{std::chrono::hours(1)};
  std::vector<Nanos> sleeps;  // what each sleep asked for

  int64_t wallNs() const override { return wall; }
  TimePoint now() const override { return mono; }
  void advance(Nanos d) {
    mono += d;
    wall += d.count();
  }
  awaitable<bool> sleepUntil(StopSignal& stop, TimePoint at) override {
    sleeps.push_back(at - mono);
    if (at > mono) advance(at - mono);
    // Let the other coroutines run, as a real sleep would.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return !stop.stopped();
  }
};

class FixedRandom : public Random {
 public:
  double value = 0.5;
  double uniform() override { return value; }
};

// Installs a seam for the life of a test.
struct ClockScope {
  explicit ClockScope(Clock* c) : prev(setClock(c)) {}
  ~ClockScope() { setClock(prev); }
  Clock* prev;
};
struct RandomScope {
  explicit RandomScope(Random* r) : prev(setRandom(r)) {}
  ~RandomScope() { setRandom(prev); }
  Random* prev;
};

}  // namespace hl::test
