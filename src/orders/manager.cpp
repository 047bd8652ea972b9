#include "orders/manager.hpp"

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "orders/reports.hpp"

namespace hl::orders {

double signedQty(const std::string& side, double size) {
  if (side == "flat") return 0;
  if (side == "short") return -size;
  return size;
}

orderManager::orderManager(Deps deps) : d_(std::move(deps)) {
  for (const auto& s : d_.cfg.Symbols) {
    coins[s.Symbol] = s.Coin;
    coinToSymbol[s.Coin] = s.Symbol;
  }
}

std::optional<orderManager::SymbolInfo> orderManager::lookupSymbol(const std::string& symbol) const {
  auto c = coins.find(symbol);
  if (c == coins.end()) return std::nullopt;
  auto a = d_.assets.find(c->second);
  if (a == d_.assets.end()) return std::nullopt;
  return SymbolInfo{c->second, a->second};
}

std::string orderManager::newCloid() {
  std::array<uint8_t, 16> b;
  random().fill(b);
  return "0x" + toHex(b);
}

std::string orderManager::checkReduceOnly(const hub::OrderPayload& p) const {
  if (!p.ReduceOnly) return {};
  auto it = positions.find(p.Symbol);
  if (it == positions.end()) return {};
  double s = it->second;
  if (s == 0) return format("reduce_only rejected: no open position on %s to reduce", p.Symbol);
  if (p.Side == "sell" && s < 0)
    return format("reduce_only rejected: position on %s is already short, a sell would increase it", p.Symbol);
  if (p.Side == "buy" && s > 0)
    return format("reduce_only rejected: position on %s is already long, a buy would increase it", p.Symbol);
  return {};
}

JsonObject orderManager::exceptionMeta(const std::string& action, const std::string& message) {
  JsonObject m;
  m["action"] = JsonValue(action);
  m["message"] = JsonValue(message);
  m["source"] = JsonValue(std::string("hl"));
  return m;
}

awaitable<void> orderManager::report(StopSignal& stop, hub::Envelope env) {
  co_await hub::sendOrderEnv(stop, d_.send, std::move(env));
}

void orderManager::forget(int64_t oid, const activeOrder& a) {
  if (auto it = corvaneMap.find(a.orig.OrderID); it != corvaneMap.end() && it->second == oid) corvaneMap.erase(it);
  cloidMap.erase(a.cloid);
  oidMap.erase(oid);  // last: it may hold the only reference to a
}

void orderManager::track(const std::string& orderID, int64_t oid, std::shared_ptr<activeOrder> a) {
  corvaneMap[orderID] = oid;
  oidMap[oid] = std::move(a);
}

void orderManager::registerOpen(const std::string& orderID, int64_t oid, const std::string& baseTopic,
                                const hub::OrderPayload& o, const std::string& cloid, double filledQty) {
  auto order = std::make_shared<activeOrder>(activeOrder{baseTopic, o, cloid, filledQty, false, 0});
  track(orderID, oid, order);
  if (!cloid.empty()) cloidMap[cloid] = std::move(order);
}

awaitable<void> orderManager::run(StopSignal& stop, hub::EnvelopeQueue& commands) {
  while (auto env = co_await receiveOrStop(commands, stop)) co_await handle(stop, *env);
}

awaitable<void> orderManager::handle(StopSignal& stop, const hub::Envelope& env) {
  hub::OrderPayload p;
  if (env.Payload.text.empty() || !json::decode(env.Payload.text, p)) co_return;
  if (p.AccountID.empty()) p.AccountID = d_.accountID;
  const std::string& topic = env.Topic;
  if (topic.ends_with(".sync")) {
    // On a task of its own, with copies: the envelope is gone once this returns.
    std::string base = topic.substr(0, topic.size() - 5);
    std::string cloid;
    if (auto it = p.Meta.find("cloid"); it != p.Meta.end() && it->second.str()) cloid = *it->second.str();
    auto task = syncOrder(stop, std::move(base), std::move(p), std::move(cloid));
    if (d_.spawn) {
      d_.spawn(std::move(task));
    } else {
      asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    }
    co_return;
  }
  if (topic.ends_with(".cancel") || topic.starts_with("expiry.")) {
    co_await cancel(stop, topic, std::move(p));
  } else if (topic.ends_with(".reprice")) {
    co_await amend(stop, topic, std::move(p), true);
  } else if (topic.ends_with(".resize")) {
    co_await amend(stop, topic, std::move(p), false);
  } else if (p.Status == "new") {
    co_await newOrder(stop, topic, std::move(p));
  }
}

awaitable<void> orderManager::newOrder(StopSignal& stop, const std::string& topic, hub::OrderPayload p) {
  const auto& cfg = d_.cfg;
  if (auto why = checkReduceOnly(p); !why.empty()) {
    co_await report(stop, buildException(cfg, topic, p, exceptionMeta("place", why)));
    co_return;
  }
  auto sym = lookupSymbol(p.Symbol);
  if (!sym) {
    logf("hl: unknown symbol %q", p.Symbol);
    co_await report(stop, buildException(cfg, topic, p, exceptionMeta("place", "unknown symbol: " + p.Symbol)));
    co_return;
  }
  std::shared_ptr<const venue::L2Book> book;
  if (auto it = d_.booksByCoin.find(sym->coin); it != d_.booksByCoin.end() && it->second) book = it->second->load();

  // Registered before the venue is called, so stream events for the order that arrive
  // while placement is under way find it by its client order id.
  const std::string cloid = newCloid();
  auto order = std::make_shared<activeOrder>(activeOrder{topic, p, cloid, 0, false, 0});
  cloidMap[cloid] = order;

  JsonObject relayMeta;
  relayMeta["action"] = JsonValue(std::string("place"));
  relayMeta["cloid"] = JsonValue(cloid);
  co_await report(stop, buildRelaying(cfg, topic, p, std::move(relayMeta)));

  venue::OrderRequest req{sym->coin, p.Side == "buy", p.Price, p.Qty, cloid, p.ReduceOnly, p.PostOnly};
  const venue::Signer sg = signer();
  auto placed = co_await venue::placeOrder(d_.http, background(stop), cfg, sg, sym->asset, req, book.get());
  if (!placed) {
    cloidMap.erase(cloid);
    logf("hl: place order %s: %v", p.OrderID, placed.error());
    co_await report(stop, buildException(cfg, topic, p, exceptionMeta("place", placed.error().msg)));
    co_return;
  }
  logf("hl: placed order=%s oid=%d status=%s", p.OrderID, placed->Oid, placed->Status);
  track(p.OrderID, placed->Oid, order);

  // The fill listener may have ended the order while placement was under way.
  const bool stillTracked = cloidMap.contains(cloid);
  if (!stillTracked) {
    forget(placed->Oid, *order);
    co_return;
  }
  if (placed->Status == "filled") {
    // The fill listener reports "filled", at this price, once the fills add up.
    order->pendingFilled = true;
    order->pendingAvgPx = placed->AvgPx;
    co_return;
  }
  JsonObject openMeta;
  openMeta["cloid"] = JsonValue(cloid);
  co_await report(stop, buildUpdate(cfg, topic, p, "open", p.Qty, 0, std::move(openMeta)));
}

}  // namespace hl::orders
