// Commands on a live order: cancel, expiry, reprice and resize.

#include "core/log.hpp"
#include "orders/manager.hpp"
#include "orders/reports.hpp"

namespace hl::orders {
namespace {

constexpr std::string_view kNotTracked = "order not tracked — may have filled or service restarted";

}  // namespace

awaitable<std::optional<orderManager::CommandTarget>> orderManager::commandTarget(StopSignal& stop,
                                                                                 const std::string& action,
                                                                                 const std::string& base,
                                                                                 const hub::OrderPayload& p) {
  const auto& cfg = d_.cfg;
  auto tracked = corvaneMap.find(p.OrderID);
  if (tracked == corvaneMap.end()) {
    logf("hl: %s for unknown order %s", action, p.OrderID);
    co_await report(stop, buildException(cfg, base, p, exceptionMeta(action, std::string(kNotTracked))));
    co_return std::nullopt;
  }
  const int64_t oid = tracked->second;
  auto sym = lookupSymbol(p.Symbol);
  if (!sym) {
    co_await report(stop, buildException(cfg, base, p, exceptionMeta(action, "unknown symbol: " + p.Symbol)));
    co_return std::nullopt;
  }
  co_return CommandTarget{oid, std::move(*sym)};
}

awaitable<void> orderManager::cancel(StopSignal& stop, const std::string& topic, hub::OrderPayload p) {
  const auto& cfg = d_.cfg;
  // An expiry on "expiry." + X reports on "order." + X, keeping any ".cancel" suffix.
  const bool expiry = topic.starts_with("expiry.");
  const std::string base = expiry ? "order." + topic.substr(7) : topic.substr(0, topic.size() - 7);
  const std::string action = expiry ? "expiry" : "cancel";

  auto target = co_await commandTarget(stop, action, base, p);
  if (!target) co_return;
  const int64_t oid = target->oid;
  const int64_t asset = target->symbol.asset;
  if (auto it = oidMap.find(oid); it != oidMap.end()) {
    JsonObject meta;
    meta["action"] = JsonValue(action);
    meta["venue_oid"] = JsonValue(oid);
    meta["requested_by"] = JsonValue(std::string(expiry ? "ttl" : "user"));
    co_await report(stop, buildRelaying(cfg, base, it->second->orig, std::move(meta)));
  }

  const venue::Signer sg = signer();
  auto done = co_await venue::cancelOrder(d_.http, background(stop), cfg, sg, asset, oid);
  // Looked up again: the fill listener may have ended the order meanwhile.
  auto it = oidMap.find(oid);
  if (!done) {
    logf("hl: %s order %s (oid=%d): %v", action, p.OrderID, oid, done.error());
    if (it == oidMap.end()) co_return;
    JsonObject meta = exceptionMeta(action, done.error().msg);
    meta["venue_oid"] = JsonValue(oid);
    co_await report(stop, buildException(cfg, base, it->second->orig, std::move(meta)));
    co_return;
  }
  logf("hl: %s sent order=%s oid=%d", action, p.OrderID, oid);
  if (it == oidMap.end()) co_return;
  auto order = it->second;
  forget(oid, *order);
  co_await report(stop, buildUpdate(cfg, base, order->orig, "cancelled", order->orig.Qty, 0));
}

awaitable<void> orderManager::amend(StopSignal& stop, const std::string& topic, hub::OrderPayload p, bool reprice) {
  const auto& cfg = d_.cfg;
  const std::string action = reprice ? "reprice" : "resize";
  const std::string base = topic.substr(0, topic.size() - action.size() - 1);

  auto target = co_await commandTarget(stop, action, base, p);
  if (!target) co_return;
  const int64_t oid = target->oid;
  const int64_t asset = target->symbol.asset;
  auto live = oidMap.find(oid);
  if (live == oidMap.end()) {
    co_await report(stop, buildException(cfg, base, p, exceptionMeta(action, "active order not found — may have filled")));
    co_return;
  }
  auto order = live->second;
  // Only a JSON number counts: a price or size sent as text is refused.
  const std::string key = reprice ? "new_price" : "new_qty";
  double value = 0;
  if (auto m = p.Meta.find(key); m != p.Meta.end() && m->second.number()) value = *m->second.number();
  if (!(value > 0)) {
    co_await report(stop, buildException(cfg, base, order->orig, exceptionMeta(action, "missing or invalid " + key + " in meta")));
    co_return;
  }

  JsonObject relayMeta;
  relayMeta["action"] = JsonValue(action);
  relayMeta["venue_oid"] = JsonValue(oid);
  co_await report(stop, buildRelaying(cfg, base, order->orig, std::move(relayMeta)));

  // Out of both tables while the venue answers; a failure puts back exactly what was there.
  const bool wasLive = oidMap.erase(oid) > 0;
  auto byCloid = cloidMap.find(order->cloid);
  const bool hadCloid = byCloid != cloidMap.end() && byCloid->second == order;
  if (hadCloid) cloidMap.erase(byCloid);

  const hub::OrderPayload& o = order->orig;
  const double price = reprice ? value : o.Price;
  const double qty = reprice ? o.Qty : value;
  const venue::Signer sg = signer();
  auto modified = co_await venue::modifyOrder(d_.http, background(stop), cfg, sg, asset, oid, o.Side == "buy",
                                              price, qty, o.ReduceOnly, o.PostOnly);
  if (!modified) {
    if (wasLive) oidMap[oid] = order;
    if (hadCloid) cloidMap[order->cloid] = order;
    logf("hl: %s order %s (oid=%d): %v", action, p.OrderID, oid, modified.error());
    JsonObject meta = exceptionMeta(action, modified.error().msg);
    meta["venue_oid"] = JsonValue(oid);
    co_await report(stop, buildException(cfg, base, order->orig, std::move(meta)));
    co_return;
  }
  const int64_t newOid = *modified;
  track(p.OrderID, newOid, order);
  if (reprice) {
    logf("hl: repriced order=%s oid=%d→%d new_price=%g", p.OrderID, oid, newOid, value);
    order->orig.Price = value;
  } else {
    logf("hl: resized order=%s oid=%d→%d new_qty=%g", p.OrderID, oid, newOid, value);
    order->orig.Qty = value;
  }
  JsonObject openMeta;
  openMeta["action"] = JsonValue(action);
  openMeta["venue_oid"] = JsonValue(newOid);
  co_await report(stop, buildUpdate(cfg, base, order->orig, "open", order->orig.Qty, 0, std::move(openMeta)));
}

}  // namespace hl::orders
