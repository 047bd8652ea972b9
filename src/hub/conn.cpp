#include "hub/conn.hpp"

#include <algorithm>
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
    : send(ex, kOutboundCapacity), changesCh(ex, kChangesCapacity), cfg_(cfg), stop_(stop) {}

bool sendEnv(StopSignal& stop, EnvelopeQueue& q, Envelope env) {
  if (stop.stopped()) return false;
  return trySend(q, std::move(env));
}

awaitable<bool> sendOrderEnv(StopSignal& stop, EnvelopeQueue& q, Envelope env) {
  co_return co_await sendOrStop(q, stop, std::move(env));
}

awaitable<void> hlConn::reconnectLoop() {
  Backoff backoff(cfg_.ReconnectBaseMs, cfg_.ReconnectMaxMs);
  while (!stop_.stopped()) {
    auto started = clock().now();
    auto r = co_await connect();
    if (stop_.stopped()) co_return;
    if (clock().now() - started > kLongLivedConnection) backoff.reset();
    if (!r) logf("corvane: %v — reconnecting in %dms", r.error(), backoff.current());
    if (!co_await backoff.wait(stop_)) co_return;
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

  StopSignal connDone(co_await asio::this_coro::executor);
  auto readLoop = [&]() -> awaitable<Result<void>> {
    Result<void> ended;
    for (;;) {
      auto msg = co_await ws->read(ctx);
      if (!msg) {
        ended = std::unexpected(msg.error());
        break;
      }
      Envelope env;
      auto in = json::padded(*msg);
      if (!json::wellFormed(in) || !json::decodePadded(in, env)) continue;
      if (env.Type == "order" || env.Type == "order.sync") {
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
  auto ended = co_await (readLoop() && writer(*ws, connDone));
  if (stop_.stopped()) co_return Result<void>{};
  co_return failWrap("read", ended.error());
}

awaitable<void> hlConn::writer(net::WsConn& ws, StopSignal& connDone) {
  for (;;) {
    auto next = co_await receiveOrStop(send, stop_, &connDone);
    if (!next) break;  // what is still queued waits for the next connection
    frame_.clear();
    if (!json::write(frame_, corvanePubFrame{"pub", &*next})) continue;
    auto w = co_await ws.write(background(stop_), frame_, SteadyClock::now() + kHubWriteLimit);
    if (!w) {
      // The envelope being written is lost; closing ends the read loop and so the connection.
      if (!stop_.stopped()) logf("corvane: write: %v", w.error());
      break;
    }
  }
  ws.close();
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
    trySend(*it->second, std::move(env));
    return;
  }
  if (auto it = accountRoutes.find(""); it != accountRoutes.end()) {
    trySend(*it->second, std::move(env));
  } else if (accountRoutes.size() == 1) {
    trySend(*accountRoutes.begin()->second, std::move(env));
  } else if (accountRoutes.size() > 1) {
    logf("corvane: order on %s has no account_id — ambiguous across %d accounts, discarded", env.Topic,
         accountRoutes.size());
  }
}

}  // namespace hl::hub
