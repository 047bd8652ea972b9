#pragma once
// Everything the service publishes to the hub waits here for the hub link's writer, in
// three lanes drained in this order:
// - order reports: kept in order and dropped by nothing; their producers wait only
//   past a large memory cap, so a hub outage never stalls the tasks that read the
//   exchange;
// - whole states (positions, accounts, the venue link's status): the newest of a topic
//   and type replaces an unsent older one in its place, and goes out durable when the
//   one it replaced was;
// - market data: the same, in bounded room; a topic that finds no room is dropped.
// Only order reports past the cap ever wait.

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/stop.hpp"
#include "hub/wire.hpp"

namespace hl::hub {

inline constexpr size_t kOrderLaneCap = 100'000;
inline constexpr size_t kMarketRoom = 256;

// What an envelope is, for the counters: an order report, market data, a position or
// account state, or the venue link's status.
enum class Kind { order, market, state, status };
inline constexpr std::array<std::string_view, 4> kKindNames{"order_report", "market_data", "position_account",
                                                            "status"};
Kind kindOf(const Envelope& env);

// Why an envelope was never written: a newer one of its topic took its place, no room
// was left, its write failed (only order reports are written again), or the service stopped.
enum class Drop { replaced, noRoom, writeFailed, stopped };
inline constexpr std::array<std::string_view, 4> kDropNames{"replaced", "no_room", "write_failed", "stopped"};

struct EnvelopeCounts {
  std::array<uint64_t, 4> sent{};
  std::array<std::array<uint64_t, 4>, 4> dropped{};  // by kind, then reason
};

class Outbound {
 public:
  explicit Outbound(const asio::any_io_executor& ex, size_t orderCap = kOrderLaneCap, size_t marketRoom = kMarketRoom);
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // An order report; waits only while the order lane is at its cap. False when the
  // stop signal came first (the report is dropped).
  awaitable<bool> putOrder(StopSignal& stop, Envelope env);
  // An order report from a place that cannot wait; false (and dropped) when the lane is at its cap.
  bool tryPutOrder(Envelope env);
  // An order report whose write failed: it goes out first on the next connection.
  void putBackOrder(Envelope env);
  void putState(Envelope env);
  // False when the market data found no room and was dropped.
  bool putMarket(Envelope env);

  struct Item {
    Envelope env;
    bool order = false;
  };
  // The next envelope to write: order reports first, then states, then market data.
  std::optional<Item> next();
  std::optional<Envelope> tryPop() {
    auto item = next();
    if (!item) return std::nullopt;
    return std::move(item->env);
  }
  // The next order report only (a stop's last flush).
  std::optional<Envelope> tryPopOrder();
  // Until something is queued, either signal is set, or wake() is called.
  awaitable<void> wait(StopSignal& stop, StopSignal* alsoStop);
  // Ends a wait without anything queued (the writer has something else to do).
  void wake() { notEmpty_.cancel(); }

  size_t size() const { return orders_.size() + states_.size() + market_.size(); }
  size_t orders() const { return orders_.size(); }
  size_t states() const { return states_.size(); }
  size_t market() const { return market_.size(); }

  // The writer tells what became of what it took.
  void wrote(const Envelope& env) { ++counts_.sent[static_cast<size_t>(kindOf(env))]; }
  void lost(Kind kind, Drop why, uint64_t n = 1) { counts_.dropped[size_t(kind)][size_t(why)] += n; }
  void lost(const Envelope& env, Drop why) { lost(kindOf(env), why); }
  const EnvelopeCounts& counts() const { return counts_; }
  uint64_t marketDropped() const { return counts_.dropped[size_t(Kind::market)][size_t(Drop::noRoom)]; }

  // Latest per topic and type, in the order each key was first queued.
  class Latest {
   public:
    enum class Put { added, replaced, noRoom };
    // noRoom when the key is new and the room is full.
    Put put(Envelope env, size_t room);
    std::optional<Envelope> pop();
    size_t size() const { return keys_.size(); }

   private:
    std::deque<std::string> keys_;
    std::unordered_map<std::string, Envelope> byKey_;
  };

 private:
  size_t orderCap_;
  size_t marketRoom_;
  std::deque<Envelope> orders_;
  Latest states_;
  Latest market_;
  EnvelopeCounts counts_;
  bool loggedFull_ = false;
  asio::steady_timer notEmpty_;
  asio::steady_timer notFull_;
};

// Market data: offered without waiting; dropped when it finds no room or at stop.
bool sendEnv(StopSignal& stop, Outbound& q, Envelope env);
// An order report: false when it was dropped at stop.
awaitable<bool> sendOrderEnv(StopSignal& stop, Outbound& q, Envelope env);
// A whole state: never waits.
void sendStateEnv(StopSignal& stop, Outbound& q, Envelope env);

}  // namespace hl::hub
