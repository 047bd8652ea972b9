#include "hub/conn.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/backoff.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace hl::hub {
namespace {

// Just the type of a message, for telling what arrived in place of an acknowledgement.
struct TypeOnly {
  std::string Type;
};

}  // namespace
}  // namespace hl::hub

template <>
struct hl::Record<hl::hub::TypeOnly> {
  static constexpr auto fields = std::make_tuple(field("type", &hl::hub::TypeOnly::Type));
};

namespace hl::hub {

hlConn::hlConn(const asio::any_io_executor& ex, const config::Config& cfg, StopSignal& stop)
    : send(ex), changesCh(ex, kChangesCapacity), cfg_(cfg), stop_(stop), confirmed_(ex, TimePoint::max()) {}

awaitable<void> hlConn::reconnectLoop() {
  Backoff backoff(cfg_.ReconnectBaseMs, cfg_.ReconnectMaxMs);
  while (!stop_.stopped()) {
    auto started = clock().now();
    auto r = co_await connect();
    if (stop_.stopped()) break;
    if (clock().now() - started > kLongLivedConnection) backoff.reset();
    if (!r) logf("corvane: %v — reconnecting in %dms", r.error(), backoff.current());
    if (!co_await backoff.wait(stop_)) break;
  }
  requeueUnconfirmed();
  if (send.orders() > 0) {
    logf("corvane: stopped with %d order report(s) unsent", send.orders());
    send.lost(Kind::order, Drop::stopped, send.orders());
  }
}

awaitable<Result<void>> hlConn::connect() {
  const Ctx ctx = background(stop_);
  int refused = 0;
  auto dialed = co_await net::WsConn::dial(ctx, cfg_.CorvaneWSURL,
                                           ConnectHeaders(cfg_.CorvaneAPIKey, cfg_.Name, currentCid), &refused);
  if (!dialed) {
    if (stop_.stopped()) co_return Result<void>{};
    if (refused == 409 || refused == 400)
      logf("corvane: REJECTED (%d): dial refused for service %q — check for a duplicate process or a misconfigured "
           "name; will keep retrying",
           refused, cfg_.Name);
    co_return failWrap("dial", dialed.error());
  }
  std::unique_ptr<net::WsConn> ws = std::move(*dialed);

  auto first = co_await ws->read(ctx, SteadyClock::now() + kHubHandshakeRead);
  if (!first) {
    ws->close();
    if (stop_.stopped()) co_return Result<void>{};
    co_return failWrap("handshake", first.error());
  }
  Envelope ack;
  if (!json::decodePadded(json::padded(*first), ack) || ack.Type != "control.ack") {
    TypeOnly t;
    (void)json::decode(*first, t);
    ws->close();
    co_return fail(format("expected control.ack, got type=%q", t.Type));
  }
  if (ack.Ack) {
    // Echoed in the next dial's headers: only a short printable token may go there.
    const std::string& cid = ack.Ack->Reason;
    const bool usable = cid.size() <= kMaxCid && std::all_of(cid.begin(), cid.end(), [](char c) { return c > ' ' && c < 0x7f; });
    if (usable) {
      currentCid = cid;
    } else {
      currentCid.clear();
      if (!loggedBadCid_) logf("corvane: connection id %q not usable, not echoed", cid);
      loggedBadCid_ = true;
    }
  }

  for (const auto& topic :
       {orderSubscription(cfg_.Venue), changesSubscription(cfg_.Venue), expirySubscription(cfg_.Venue)}) {
    auto frame = json::encode(corvaneSubFrame{"sub", topic});
    auto w = co_await ws->write(ctx, *frame, SteadyClock::now() + kHubWriteLimit);
    if (!w) {
      ws->close();
      if (stop_.stopped()) co_return Result<void>{};
      co_return failWrap(format("subscribe %s", topic), w.error());
    }
  }
  logf("corvane: connected cid=%s", currentCid);
  if (onLink) onLink(true);
  struct Down {
    const std::function<void(bool)>& fn;
    ~Down() {
      if (fn) fn(false);
    }
  } down{onLink};

  StopSignal connDone(co_await asio::this_coro::executor);
  // Anything from the hub, a pong included, shows the link is alive.
  TimePoint lastHeard = SteadyClock::now();
  ws->onControl([this, &lastHeard](net::WsConn::Control kind, std::string_view payload) {
    lastHeard = SteadyClock::now();
    if (kind == net::WsConn::Control::pong) pong(payload);
  });
  bool silent = false;
  auto readLoop = [&]() -> awaitable<Result<void>> {
    Result<void> ended;
    // Bound by the link, not by the stop signal: at a stop the writer still flushes.
    const Ctx link = background(connDone);
    for (;;) {
      auto msg = co_await ws->read(link);
      if (!msg) {
        ended = std::unexpected(msg.error());
        break;
      }
      lastHeard = SteadyClock::now();
      Envelope env;
      auto in = json::padded(*msg);
      if (!json::wellFormed(in) || !json::decodePadded(in, env)) continue;
      if (env.Type == "order" || env.Type == "order.sync") {
        env.received = lastHeard;
        routeOrder(std::move(env));
      } else if (env.Type == "changes") {
        trySend(changesCh, std::move(env));
      } else if (env.Type == "control.error") {
        logf("corvane: control.error: %s", env.Payload.text);
      }
    }
    connDone.stop();
    ws->close();
    co_return ended;
  };
  // Pings fall due on a timer of their own, so the writer waits without a deadline and
  // the time is not re-armed for every envelope: every pingEvery for liveness, and while
  // written order reports wait for a confirming ping that the writer held back (one
  // every kConfirmGap at most), at the end of that gap.
  Pacer pacer(co_await asio::this_coro::executor);
  auto keepAlive = [&]() -> awaitable<void> {
    StopSignal::Hook onDone(connDone, [&pacer] { pacer.timer.cancel(); });
    // A stop gives the link stopFlushLimit, then lets it go, whatever a write is waiting on.
    TimePoint letGo = TimePoint::max();
    StopSignal::Hook onStop(stop_, [&] {
      letGo = SteadyClock::now() + stopFlushLimit;
      pacer.timer.cancel();
    });
    TimePoint nextPing = SteadyClock::now() + pingEvery;
    while (!connDone.stopped()) {
      if (letGo != TimePoint::max()) {
        if (SteadyClock::now() >= letGo) {
          connDone.stop();
          break;
        }
        pacer.timer.expires_at(letGo);
      } else {
        pacer.confirming = pacer.held && !pingOut_;
        pacer.timer.expires_at(pacer.confirming ? std::min(nextPing, lastConfirm_ + kConfirmGap) : nextPing);
      }
      co_await pacer.timer.async_wait(kUseTuple);
      if (connDone.stopped()) break;
      if (letGo != TimePoint::max()) continue;
      const TimePoint now = SteadyClock::now();
      if (now >= nextPing) {
        if (now - lastHeard >= silenceLimit) {
          silent = true;
          connDone.stop();  // ends the writer's wait and, through it, the link
          break;
        }
        nextPing = now + pingEvery;
        pacer.pingDue = true;
        send.wake();
      } else if (pacer.confirming && now >= lastConfirm_ + kConfirmGap) {
        pacer.pingDue = true;
        send.wake();
      }
    }
  };
  auto ended = co_await (readLoop() && writer(*ws, connDone, pacer) && keepAlive());
  ws->onControl(nullptr);
  requeueUnconfirmed();
  if (stop_.stopped()) co_return Result<void>{};
  if (silent)
    co_return fail(format("no message or pong from the hub for %dms",
                          std::chrono::duration_cast<Millis>(silenceLimit).count()));
  co_return failWrap("read", ended.error());
}

awaitable<void> hlConn::writer(net::WsConn& ws, StopSignal& connDone, Pacer& pacer) {
  const Ctx link = background(connDone);
  for (;;) {
    if (connDone.stopped()) break;
    if (stop_.stopped()) {
      co_await flushAtStop(ws, connDone);
      break;
    }
    // A ping falls due on the timer, or to confirm the order reports written since the
    // last one once the lane is drained (or many wait), at most every kConfirmGap so that
    // reports one at a time do not cost a ping each; while one is unanswered it serves
    // for both.
    const bool wantConfirm = !pingOut_ && !unconfirmed_.empty() &&
                             (send.orders() == 0 || unconfirmed_.size() >= kConfirmEvery);
    if (pacer.pingDue || (wantConfirm && SteadyClock::now() >= lastConfirm_ + kConfirmGap)) {
      pacer.pingDue = false;
      if (!pingOut_) {
        pacer.held = false;
        if (!co_await pingToConfirm(ws, link)) break;  // the read loop tells why
        continue;
      }
    }
    if (wantConfirm && !pacer.held) {
      // Held back until the gap has passed: the pacer's timer brings it.
      pacer.held = true;
      if (!pacer.confirming) pacer.timer.cancel();
    }
    auto item = send.next();
    if (!item) {
      co_await send.wait(stop_, &connDone);
      continue;
    }
    frame_.clear();
    if (!json::write(frame_, corvanePubFrame{"pub", &item->env})) {
      send.lost(item->env, Drop::writeFailed);
      continue;
    }
    auto w = co_await ws.write(link, frame_, SteadyClock::now() + writeLimit);
    if (!w) {
      // An order report goes again, first, on the next connection, under the same id:
      // the hub may see it twice, never not at all. Closing ends the read loop too.
      if (item->order) {
        send.putBackOrder(std::move(item->env));
      } else {
        send.lost(item->env, Drop::writeFailed);
      }
      if (!stop_.stopped()) logf("corvane: write: %v", w.error());
      break;
    }
    if (item->order) {
      unconfirmed_.push_back(std::move(item->env));
    } else {
      send.wrote(item->env);
    }
  }
  connDone.stop();
  ws.close();
}

awaitable<bool> hlConn::pingToConfirm(net::WsConn& ws, const Ctx& link) {
  // Marked before the write: the pong may be read while the write completes.
  pingOut_ = true;
  lastConfirm_ = SteadyClock::now();
  pingCovers_ = unconfirmed_.size();
  ++pingSeq_;
  char payload[24];
  auto [end, ec] = std::to_chars(payload, payload + sizeof payload, pingSeq_);
  (void)ec;
  auto r = co_await ws.ping(link, std::string_view(payload, size_t(end - payload)), SteadyClock::now() + writeLimit);
  co_return r.has_value();
}

void hlConn::pong(std::string_view payload) {
  if (!pingOut_) return;
  uint64_t seq = 0;
  auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), seq);
  if (ec != std::errc{} || end != payload.data() + payload.size() || seq != pingSeq_) return;  // not our ping's
  for (size_t i = 0; i < pingCovers_ && !unconfirmed_.empty(); ++i) {
    send.wrote(unconfirmed_.front());
    unconfirmed_.pop_front();
  }
  pingOut_ = false;
  pingCovers_ = 0;
  send.wake();
  confirmed_.cancel();
}

void hlConn::requeueUnconfirmed() {
  // In front of the lane, oldest first: a report whose write failed was put back
  // already, and went out after these.
  while (!unconfirmed_.empty()) {
    send.putBackOrder(std::move(unconfirmed_.back()));
    unconfirmed_.pop_back();
  }
  pingOut_ = false;
  pingCovers_ = 0;
}

awaitable<void> hlConn::flushAtStop(net::WsConn& ws, StopSignal& connDone) {
  // Bound by the link alone: the keep-alive task lets it go stopFlushLimit after the stop.
  const Ctx link = background(connDone);
  while (auto env = send.tryPopOrder()) {
    frame_.clear();
    if (!json::write(frame_, corvanePubFrame{"pub", &*env})) {
      send.lost(*env, Drop::writeFailed);
      continue;
    }
    if (!co_await ws.write(link, frame_)) {
      send.putBackOrder(std::move(*env));
      co_return;
    }
    unconfirmed_.push_back(std::move(*env));
  }
  // Delivered when the hub confirms; what it has not confirmed by the limit is counted unsent.
  StopSignal::Hook onDone(connDone, [this] { confirmed_.cancel(); });
  while (!unconfirmed_.empty() && !connDone.stopped()) {
    if (!pingOut_) {
      if (!co_await pingToConfirm(ws, link)) co_return;
      continue;
    }
    confirmed_.expires_at(TimePoint::max());
    co_await confirmed_.async_wait(kUseTuple);
  }
}

void hlConn::deliverOrder(const std::string& account, EnvelopeQueue& q, Envelope&& env, const std::string& orderID) {
  if (q.size() < q.capacity()) {
    q.tryPush(std::move(env));
    return;
  }
  logf("corvane: order command queue full for account=%s — command for order=%s dropped", account, orderID);
  if (commandDropped) commandDropped(account, env);
}

void hlConn::routeOrder(Envelope&& env) {
  OrderPayload p;
  bool decoded = !env.Payload.text.empty() && json::decode(env.Payload.text, p).has_value();
  if (decoded && !p.AccountID.empty()) {
    auto it = accountRoutes.find(p.AccountID);
    if (it == accountRoutes.end()) {
      logf("corvane: no account for account_id=%s — check accounts config", p.AccountID);
      return;
    }
    deliverOrder(it->first, *it->second, std::move(env), p.OrderID);
    return;
  }
  if (auto it = accountRoutes.find(""); it != accountRoutes.end()) {
    deliverOrder(it->first, *it->second, std::move(env), p.OrderID);
  } else if (accountRoutes.size() == 1) {
    deliverOrder(accountRoutes.begin()->first, *accountRoutes.begin()->second, std::move(env), p.OrderID);
  } else if (accountRoutes.size() > 1) {
    logf("corvane: order on %s has no account_id — ambiguous across %d accounts, discarded", env.Topic,
         accountRoutes.size());
  }
}

}  // namespace hl::hub
