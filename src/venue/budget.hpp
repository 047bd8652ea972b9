#pragma once
// The exchange's request budget: it weighs every REST request and refuses (HTTP 429) an
// IP that spends more than its weight a minute. The process keeps its own spending in a
// sliding minute under request_weight_per_minute, so that it never provokes a 429, and
// backs a rank off when one comes all the same.

#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <string_view>

#include "core/clock.hpp"
#include "core/stop.hpp"

namespace hl::venue {

// Who waits first for room: cancels and dead-man renewals, then placements and
// amendments, then every query.
enum class Rank { cancel, trade, query };
inline constexpr std::array<std::string_view, 3> kRankNames{"cancel", "trade", "query"};

// What the exchange charges: an /exchange request 1 + floor(n / 40) for n elements; an
// /info question by its type.
int64_t exchangeWeight(size_t elements);
int64_t infoWeight(std::string_view type);

class RequestBudget {
 public:
  // 0: no limit (until the service sets its own).
  void setLimit(int64_t perMinute) { limit_ = perMinute; }
  int64_t limit() const { return limit_; }

  // Waits until `weight` fits in the last minute's spending and the rank is not backing
  // off, behind every earlier request of its rank and every one of a higher rank that
  // waits for room, then spends it. False when the stop signal came first.
  awaitable<bool> take(StopSignal& stop, Rank rank, int64_t weight);
  // An answer of 429 backs the rank off (1 s doubling to 30 s, ±20 %); any other answer
  // lets it go at once again, starting from 1 s next time.
  void rateLimited(Rank rank);
  void answered(Rank rank);
  TimePoint backingOffUntil(Rank rank) const { return ranks_[static_cast<size_t>(rank)].until; }

  // What the metrics show.
  struct Counts {
    uint64_t spent = 0;
    std::array<uint64_t, 3> waits{}, limited{};
  };
  const Counts& counts() const { return counts_; }
  int64_t spentInWindow();

  // The minute the exchange counts over (shorter in tests).
  void setWindow(Nanos w) { windowLength_ = w; }
  static constexpr int64_t kBackoffBaseMs = 1000, kBackoffCapMs = 30000;

 private:
  struct Waiter {
    Rank rank;
    asio::steady_timer* wake;
    bool forRoom = false;  // waiting for room, not for its rank's back-off
  };
  void prune(TimePoint now);
  void wakeAll();
  bool first(const std::list<Waiter>::iterator& w) const;

  int64_t limit_ = 0;
  Nanos windowLength_ = std::chrono::seconds(60);
  std::deque<std::pair<TimePoint, int64_t>> window_;
  int64_t inWindow_ = 0;
  std::list<Waiter> waiters_;
  struct RankState {
    int64_t backoffMs = kBackoffBaseMs;
    TimePoint until{};
  };
  std::array<RankState, 3> ranks_{};
  Counts counts_;
};

// The process's budget: every exchange request of every account spends from it.
RequestBudget& budget();

}  // namespace hl::venue
