/*
 * Holds outgoing envelopes in three lanes that next() drains strictly in turn: order reports, then
 * states, then market data. Order reports queue first in, first out up to a cap, and putOrder()
 * makes its producer wait for room. The other two lanes keep one envelope per topic and type, so a
 * newer one overwrites what is still unsent. Both timers serve as wake-up signals: cancelling one
 * resumes whoever waits on it.
 */
#include "hub/outbound.hpp"

#include "core/log.hpp"

namespace hl::hub {

Outbound::Outbound(const asio::any_io_executor& ex, size_t orderCap, size_t marketRoom)
    : orderCap_(orderCap), marketRoom_(marketRoom), notEmpty_(ex, TimePoint::max()), notFull_(ex, TimePoint::max()) {}

// The whole type is compared, so "order.sync" is not an order here but falls to status with the
// other unlisted types.
Kind kindOf(const Envelope& env) {
  const std::string& t = env.Type;
  if (t == "order") return Kind::order;
  if (t == "snapshot" || t == "ticker") return Kind::market;
  if (t == "position" || t == "account") return Kind::state;
  return Kind::status;
}

Outbound::Latest::Put Outbound::Latest::put(Envelope env, size_t room) {
  std::string key = env.Topic;
  // The zero byte keeps the parts apart: without it topic "ab" with type "c" and topic "a" with
  // type "bc" would share a key.
  key.push_back('\0');
  key += env.Type;
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    // In the older one's place, so what went before it still does (a snapshot before its ticker).
    if (it->second.Durable && !env.Durable) {
      // The older envelope will never go out, so its durability and TTL pass to the one that takes
      // its place.
      env.Durable = true;
      env.TTL = it->second.TTL;
    }
    it->second = std::move(env);
    return Put::replaced;
  }
  // Checked only for a new key: a full lane still accepts updates to what it holds.
  if (keys_.size() >= room) return Put::noRoom;
  byKey_.emplace(key, std::move(env));
  keys_.push_back(std::move(key));
  return Put::added;
}

std::optional<Envelope> Outbound::Latest::pop() {
  if (keys_.empty()) return std::nullopt;
  // Always found, because put() and pop() change keys_ and byKey_ together.
  auto it = byKey_.find(keys_.front());
  std::optional<Envelope> env(std::move(it->second));
  byKey_.erase(it);
  keys_.pop_front();
  return env;
}

awaitable<bool> Outbound::putOrder(StopSignal& stop, Envelope env) {
  for (;;) {
    if (stop.stopped()) {
      lost(env, Drop::stopped);
      co_return false;
    }
    if (orders_.size() < orderCap_) break;
    if (!loggedFull_) {
      logf("corvane: %d order reports wait for the hub — their producers wait too", orders_.size());
      loggedFull_ = true;
    }
    // Every waiter wakes when room is made, and looks again.
    StopSignal::Hook onStop(stop, [this] { notFull_.cancel(); });
    // The wait's result is ignored: the loop checks the stop and the room again, as another
    // producer may have filled the place first.
    co_await notFull_.async_wait(kUseTuple);
  }
  orders_.push_back(std::move(env));
  wake();
  co_return true;
}

bool Outbound::tryPutOrder(Envelope env) {
  if (orders_.size() >= orderCap_) {
    lost(env, Drop::noRoom);
    return false;
  }
  orders_.push_back(std::move(env));
  wake();
  return true;
}

void Outbound::putBackOrder(Envelope env) {
  // The cap is not checked, since the report had been accepted before; the lane may exceed it for
  // a while.
  orders_.push_front(std::move(env));
  wake();
}

void Outbound::putState(Envelope env) {
  const Kind kind = kindOf(env);
  if (states_.put(std::move(env), SIZE_MAX) == Latest::Put::replaced)
    lost(kind, Drop::replaced);
  wake();
}

bool Outbound::putMarket(Envelope env) {
  switch (market_.put(std::move(env), marketRoom_)) {
    case Latest::Put::noRoom:
      lost(Kind::market, Drop::noRoom);
      return false;
    case Latest::Put::replaced:
      lost(Kind::market, Drop::replaced);
      break;
    case Latest::Put::added:
      break;
  }
  wake();
  return true;
}

std::optional<Envelope> Outbound::tryPopOrder() {
  if (orders_.empty()) return std::nullopt;
  std::optional<Envelope> env(std::move(orders_.front()));
  orders_.pop_front();
  // After put-backs one pop may not make room: with a cap of 4 and 6 queued, 5 remain and the
  // producers sleep on.
  if (orders_.size() < orderCap_) {
    loggedFull_ = false;
    notFull_.cancel();
  }
  return env;
}

std::optional<Outbound::Item> Outbound::next() {
  if (auto o = tryPopOrder()) return Item{std::move(*o), true};
  if (auto s = states_.pop()) return Item{std::move(*s), false};
  if (auto m = market_.pop()) return Item{std::move(*m), false};
  return std::nullopt;
}

awaitable<void> Outbound::wait(StopSignal& stop, StopSignal* alsoStop) {
  // Looked at before waiting, because a cancel with no wait pending is not remembered and the
  // wake-up would be missed.
  if (size() > 0 || stop.stopped() || (alsoStop && alsoStop->stopped())) co_return;
  // Never a finite time: re-arming the loop's earliest timer for every wait costs a system call.
  StopSignal::Hook onStop(stop, [this] { notEmpty_.cancel(); });
  std::optional<StopSignal::Hook> onAlso;
  if (alsoStop) onAlso.emplace(*alsoStop, [this] { notEmpty_.cancel(); });
  co_await notEmpty_.async_wait(kUseTuple);
}

bool sendEnv(StopSignal& stop, Outbound& q, Envelope env) {
  if (stop.stopped()) {
    q.lost(env, Drop::stopped);
    return false;
  }
  return q.putMarket(std::move(env));
}

awaitable<bool> sendOrderEnv(StopSignal& stop, Outbound& q, Envelope env) {
  co_return co_await q.putOrder(stop, std::move(env));
}

void sendStateEnv(StopSignal& stop, Outbound& q, Envelope env) {
  if (stop.stopped()) {
    q.lost(env, Drop::stopped);
    return;
  }
  q.putState(std::move(env));
}

}  // namespace hl::hub
