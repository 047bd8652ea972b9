#pragma once
// Jittered exponential back-off of the reconnect loops: the wait is
// trunc((0.9 + 0.2 r) × back-off) ms, the back-off doubling to its cap and going back
// to the base after a connection that lived long enough.

#include <algorithm>
#include <cstdint>

#include "core/clock.hpp"

namespace hl {

class Backoff {
 public:
  Backoff(int64_t baseMs, int64_t capMs) : base_(baseMs), cap_(capMs), current_(baseMs) {}

  int64_t current() const { return current_; }
  void reset() { current_ = base_; }
  // Waits the jittered back-off; false when the stop signal came first. Then doubles.
  awaitable<bool> wait(StopSignal& stop) {
    // Computed in floating point and clamped, so no configured value can overflow the
    // wait into 0 (a tight reconnect loop) or past the end of the clock.
    const double ms = std::min((0.9 + 0.2 * random().uniform()) * static_cast<double>(current_), kMaxWaitMs);
    bool slept = co_await clock().sleepFor(stop, Millis(static_cast<int64_t>(ms)));
    current_ = current_ > cap_ / 2 ? cap_ : std::min(current_ * 2, cap_);
    co_return slept;
  }
  // About 73 years: far beyond any useful wait, far below where nanoseconds overflow.
  static constexpr double kMaxWaitMs = 2.3e12;

 private:
  int64_t base_, cap_, current_;
};

}  // namespace hl
