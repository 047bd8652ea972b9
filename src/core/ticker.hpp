#pragma once
// A ticker on absolute time points: a tick that falls due while the task is busy
// fires once, and later ticks keep their period from then on instead of piling up.

#include "core/clock.hpp"

namespace hl {

class Ticker {
 public:
  explicit Ticker(Nanos period) : period_(period), next_(clock().now() + period) {}

  // Waits for the next tick; false when the stop signal came first.
  awaitable<bool> tick(StopSignal& stop) {
    if (!co_await clock().sleepUntil(stop, next_)) co_return false;
    next_ += period_;
    auto now = clock().now();
    if (next_ <= now) next_ = now + period_;
    co_return true;
  }

 private:
  Nanos period_;
  TimePoint next_;
};

}  // namespace hl
