#pragma once
// The seams through which the service reads time and draws random numbers, so tests
// can drive back-off, nonces and tickers without sleeping.

#include <cstdint>
#include <span>

#include "core/stop.hpp"

namespace hl {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, nanoseconds since the Unix epoch.
  virtual int64_t wallNs() const;
  int64_t wallMs() const { return wallNs() / 1'000'000; }
  // Monotonic time.
  virtual TimePoint now() const;
  // Sleeps until the time point; false when the stop signal came first.
  virtual awaitable<bool> sleepUntil(StopSignal& stop, TimePoint at);
  awaitable<bool> sleepFor(StopSignal& stop, Nanos d) { return sleepUntil(stop, now() + d); }
};

class Random {
 public:
  virtual ~Random() = default;
  // Uniform in [0, 1), double precision.
  virtual double uniform();
  // Cryptographically strong bytes.
  virtual void fill(std::span<uint8_t> out);
};

Clock& clock();
Random& random();
// Tests install their own; nullptr restores the real one. Return the previous one.
Clock* setClock(Clock* c);
Random* setRandom(Random* r);

}  // namespace hl
