/*
 * Implements the system-backed clock and random source, and the global pointers through which
 * clock() and random() reach them or a test's replacement. setClock and setRandom do not take
 * ownership, so an installed object must live until it is replaced.
 */
#include "core/clock.hpp"

#include <algorithm>
#include <array>

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace hl {
namespace {

Clock gRealClock;
Random gRealRandom;
Clock* gClock = &gRealClock;
Random* gRandom = &gRealRandom;

}  // namespace

int64_t Clock::wallNs() const {
  return std::chrono::duration_cast<Nanos>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TimePoint Clock::now() const { return SteadyClock::now(); }

awaitable<bool> Clock::sleepUntil(StopSignal& stop, TimePoint at) {
  if (stop.stopped()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  auto r = co_await (timer.async_wait(kUseTuple) || stop.wait());
  // Index 0 means the timer finished first. The stop signal is checked again because it may have
  // fired by the time this coroutine resumes.
  co_return r.index() == 0 && !stop.stopped();
}

double Random::uniform() {
  // Seeded once, on first use, from the real source even when a test has installed another.
  static std::mt19937_64 gen([] {
    uint64_t seed;
    gRealRandom.fill({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
    return seed;
  }());
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

void Random::fill(std::span<uint8_t> out) {
  // Drawn from the generator a page at a time: each draw costs a getpid (the generator's
  // fork check), and an identifier needs only a few bytes. The service never forks.
  thread_local std::array<uint8_t, 4096> pool;
  // Starts at the pool's size, so each thread's first small request fills its pool.
  thread_local size_t used = pool.size();
  if (out.size() > pool.size()) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
    return;
  }
  size_t done = 0;
  // A request may span a refill: with used at 4090, 16 bytes come as 6, then 10 from a fresh page.
  while (done < out.size()) {
    if (used == pool.size()) {
      if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) std::abort();
      used = 0;
    }
    size_t n = std::min(out.size() - done, pool.size() - used);
    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), n, uint8_t{0});  // handed-out bytes do not linger
    used += n;
    done += n;
  }
}

Clock& clock() { return *gClock; }
Random& random() { return *gRandom; }

Clock* setClock(Clock* c) {
  Clock* prev = gClock;
  gClock = c ? c : &gRealClock;
  return prev;
}

Random* setRandom(Random* r) {
  Random* prev = gRandom;
  gRandom = r ? r : &gRealRandom;
  return prev;
}

}  // namespace hl
