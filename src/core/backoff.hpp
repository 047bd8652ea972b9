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
    auto ms = static_cast<int64_t>((0.9 + 0.2 * random().uniform()) * static_cast<double>(current_));
    bool slept = co_await clock().sleepFor(stop, Millis(ms));
    current_ = std::min(current_ * 2, cap_);
    co_return slept;
  }

 private:
  int64_t base_, cap_, current_;
};

}  // namespace hl
