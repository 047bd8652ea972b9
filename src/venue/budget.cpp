/*
 * Holds the process's request spending within a sliding window and decides who goes next when
 * there is no room. A request either spends at once or joins one waiting line, where each sleeper
 * judges its own turn again whenever it is woken, so leaving the line or starting a back-off has
 * to wake the rest. Nothing is locked: the state relies on all calls staying on one thread.
 */
#include "venue/budget.hpp"

#include <algorithm>

namespace hl::venue {

int64_t exchangeWeight(size_t elements) { return 1 + static_cast<int64_t>(elements / 40); }

int64_t infoWeight(std::string_view type) {
  for (std::string_view light : {"l2Book", "allMids", "clearinghouseState", "orderStatus", "spotClearinghouseState",
                                 "exchangeStatus"})
    if (type == light) return 2;
  if (type == "userRole") return 60;
  return 20;
}

RequestBudget& budget() {
  static RequestBudget b;
  return b;
}

void RequestBudget::prune(TimePoint now) {
  // An entry exactly one window old no longer counts. inWindow_ is the running sum of window_, so
  // both must change together.
  while (!window_.empty() && now - window_.front().first >= windowLength_) {
    inWindow_ -= window_.front().second;
    window_.pop_front();
  }
}

int64_t RequestBudget::spentInWindow() {
  prune(SteadyClock::now());
  return inWindow_;
}

void RequestBudget::wakeAll() {
  for (auto& w : waiters_) w.wake->cancel();
}

// An earlier waiter of the same rank blocks in any case. One of a higher rank blocks from either
// side of the line, but only while it waits for room, so a rank that is backing off does not hold
// up the lower ones.
bool RequestBudget::first(const std::list<Waiter>::iterator& me) const {
  for (auto it = waiters_.begin(); it != me; ++it)
    if (it->rank == me->rank || (it->rank < me->rank && it->forRoom)) return false;
  for (auto it = std::next(me); it != waiters_.end(); ++it)
    if (it->rank < me->rank && it->forRoom) return false;
  return true;
}

awaitable<bool> RequestBudget::take(StopSignal& stop, Rank rank, int64_t weight) {
  RankState& rs = ranks_[static_cast<size_t>(rank)];
  // An empty window lets any weight through: under a limit of 10, a request weighing 20 would
  // otherwise wait for ever.
  const auto fits = [&] { return limit_ <= 0 || inWindow_ + weight <= limit_ || window_.empty(); };
  const auto spendNow = [&](TimePoint t) {
    window_.emplace_back(t, weight);
    inWindow_ += weight;
    counts_.spent += static_cast<uint64_t>(weight);
  };
  TimePoint now = SteadyClock::now();
  prune(now);
  if (waiters_.empty() && now >= rs.until && fits()) {
    spendNow(now);
    co_return true;
  }
  ++counts_.waits[static_cast<size_t>(rank)];
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto me = waiters_.insert(waiters_.end(), Waiter{rank, &timer});
  // Runs on every way out of the wait. It is declared after the timer, so the line drops its
  // pointer before the timer is destroyed.
  struct Leave {
    RequestBudget& b;
    std::list<Waiter>::iterator me;
    ~Leave() {
      b.waiters_.erase(me);
      b.wakeAll();  // the next in line may go now
    }
  } leave{*this, me};
  StopSignal::Hook onStop(stop, [&] { timer.cancel(); });
  for (;;) {
    if (stop.stopped()) co_return false;
    now = SteadyClock::now();
    prune(now);
    me->forRoom = now >= rs.until;
    // A waiter that is not first has no time of its own to wake at; it sleeps until a cancel of
    // its timer.
    TimePoint wakeAt = TimePoint::max();
    if (!me->forRoom) {
      wakeAt = rs.until;
    } else if (first(me)) {
      if (fits()) {
        spendNow(now);
        co_return true;
      }
      wakeAt = window_.front().first + windowLength_;  // the oldest spending leaves the minute
    }
    timer.expires_at(wakeAt);
    co_await timer.async_wait(kUseTuple);
  }
}

void RequestBudget::rateLimited(Rank rank) {
  RankState& rs = ranks_[static_cast<size_t>(rank)];
  ++counts_.limited[static_cast<size_t>(rank)];
  // The first refusal waits 800 to 1200 ms; the steps behind later ones are 2000, 4000, 8000,
  // 16000 and then 30000.
  const double ms = (0.8 + 0.4 * random().uniform()) * static_cast<double>(rs.backoffMs);
  rs.until = SteadyClock::now() + Millis(static_cast<int64_t>(ms));
  rs.backoffMs = std::min(rs.backoffMs * 2, kBackoffCapMs);
  wakeAll();
}

void RequestBudget::answered(Rank rank) { ranks_[static_cast<size_t>(rank)].backoffMs = kBackoffBaseMs; }

}  // namespace hl::venue
