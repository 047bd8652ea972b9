// Commands on a live order: cancel, expiry, reprice and resize.

#include <utility>

#include "core/log.hpp"
#include "orders/manager.hpp"
#include "orders/reports.hpp"
#include "venue/info.hpp"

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
  // An order whose cancel the exchange took is as good as gone; only its end is to come.
  const auto live = tracked == corvaneMap.end() ? oidMap.end() : oidMap.find(tracked->second);
  if (tracked == corvaneMap.end() || (live != oidMap.end() && !live->second->cancelledOn.empty())) {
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

awaitable<std::optional<orderManager::CancelItem>> orderManager::prepareCancel(StopSignal& stop, const std::string& topic,
                                                                            hub::OrderPayload p, TimePoint arrived) {
  // An expiry on "expiry." + X reports on "order." + X, keeping any ".cancel" suffix.
  const bool expiry = topic.starts_with("expiry.");
  std::string base = expiry ? "order." + topic.substr(7) : topic.substr(0, topic.size() - 7);
  std::string action = expiry ? "expiry" : "cancel";

  auto target = co_await commandTarget(stop, action, base, p);
  if (!target) co_return std::nullopt;
  const int64_t oid = target->oid;
  if (auto it = oidMap.find(oid); it != oidMap.end()) {
    JsonObject meta;
    meta["action"] = JsonValue(action);
    meta["venue_oid"] = JsonValue(oid);
    meta["requested_by"] = JsonValue(std::string(expiry ? "ttl" : "user"));
    co_await report(stop, buildRelaying(d_.cfg, base, it->second->orig, std::move(meta)));
  }
  co_return CancelItem{std::move(action), std::move(base), std::move(p), {target->symbol.asset, oid}, arrived};
}

awaitable<void> orderManager::finishCancel(StopSignal& stop, const CancelItem& item, Result<void> done) {
  const auto& [action, base, p, wire, arrived] = item;
  const int64_t oid = wire.OrderID;
  if (!done) {
    logf("hl: %s order %s (oid=%d): %v", action, p.OrderID, oid, done.error());
    if (done.error().outcomeUnknown) {
      co_await settleCancel(stop, action, base, p, oid, done.error());
      co_return;
    }
    // Looked up again: the fill listener may have ended the order meanwhile.
    auto it = oidMap.find(oid);
    if (it == oidMap.end()) co_return;
    JsonObject meta = exceptionMeta(action, done.error().msg);
    meta["venue_oid"] = JsonValue(oid);
    co_await report(stop, buildException(d_.cfg, base, it->second->orig, std::move(meta)));
    co_return;
  }
  logf("hl: %s sent order=%s oid=%d", action, p.OrderID, oid);
  auto it = oidMap.find(oid);
  if (it == oidMap.end()) co_return;
  // A fill made just before the cancel may still be on its way: the exchange's end says
  // what the fills took. Until then the order's fills and updates still find it.
  auto order = it->second;
  order->cancelledOn = base;
  spawnTask(settleCancelledLater(stop, order));
}

awaitable<void> orderManager::settleCancel(StopSignal& stop, const std::string& action, const std::string& base,
                                           const hub::OrderPayload& p, int64_t oid, const Error& err) {
  venue::OrderRef ref = oid;
  auto answer = co_await askStatus(stop, action, p.OrderID, std::move(ref));
  auto it = oidMap.find(oid);
  if (it == oidMap.end()) co_return;  // ended meanwhile, with its report
  auto order = it->second;
  const auto& cfg = d_.cfg;
  if (answer && venue::ended(readWord(answer->Status))) {
    co_await endAsVenueSays(stop, order, *answer, answer->Status == "filled" ? order->baseTopic : base);
    co_return;
  }
  // Still open (the cancel was refused), or nobody knows: the order stays tracked.
  JsonObject meta = exceptionMeta(action, answer ? err.msg : "outcome unknown: " + err.msg);
  meta["venue_oid"] = JsonValue(oid);
  co_await report(stop, buildException(cfg, base, order->orig, std::move(meta)));
}

awaitable<std::optional<orderManager::AmendItem>> orderManager::prepareAmend(StopSignal& stop, const std::string& topic,
                                                                          hub::OrderPayload p, bool reprice,
                                                                          TimePoint arrived) {
  const auto& cfg = d_.cfg;
  std::string action = reprice ? "reprice" : "resize";
  std::string base = topic.substr(0, topic.size() - action.size() - 1);

  auto target = co_await commandTarget(stop, action, base, p);
  if (!target) co_return std::nullopt;
  const int64_t oid = target->oid;
  auto live = oidMap.find(oid);
  if (live == oidMap.end()) {
    co_await report(stop, buildException(cfg, base, p, exceptionMeta(action, "active order not found — may have filled")));
    co_return std::nullopt;
  }
  auto order = live->second;
  // Its exception describes the order as it stands: a restart tracks it again from it.
  if (auto why = expired(arrived); !why.empty()) {
    logf("hl: %s order %s (oid=%d): %s", action, p.OrderID, oid, why);
    JsonObject meta = exceptionMeta(action, why);
    meta["venue_oid"] = JsonValue(oid);
    co_await report(stop, buildException(cfg, base, order->orig, std::move(meta)));
    co_return std::nullopt;
  }
  // Only a JSON number counts: a price or size sent as text is refused.
  const std::string key = reprice ? "new_price" : "new_qty";
  double value = 0;
  if (auto m = p.Meta.find(key); m != p.Meta.end() && m->second.number()) value = *m->second.number();
  if (!(value > 0)) {
    co_await report(stop, buildException(cfg, base, order->orig, exceptionMeta(action, "missing or invalid " + key + " in meta")));
    co_return std::nullopt;
  }

  JsonObject relayMeta;
  relayMeta["action"] = JsonValue(action);
  relayMeta["venue_oid"] = JsonValue(oid);
  co_await report(stop, buildRelaying(cfg, base, order->orig, std::move(relayMeta)));
  // Looked up again after the report: the stream may have ended it meanwhile.
  if (order->ended) co_return std::nullopt;

  // The order stays findable under its id while the exchange answers, so its fills
  // still count; the exchange's end of that id is the amendment's own doing.
  order->amending = oid;
  const hub::OrderPayload& o = order->orig;
  const double price = reprice ? value : o.Price;
  const double qty = reprice ? o.Qty : value;
  std::optional<std::string> cloid;
  if (!order->cloid.empty()) cloid = order->cloid;  // the exchange keeps it on the amended order
  auto wire = venue::modifyWire(target->symbol.asset, oid, o.Side == "buy", price, qty, o.ReduceOnly, o.PostOnly,
                                std::move(cloid));
  co_return AmendItem{std::move(action), std::move(base), std::move(p), order, reprice, value, std::move(wire), arrived};
}

awaitable<void> orderManager::finishAmend(StopSignal& stop, const AmendItem& item, Result<int64_t> modified) {
  const auto& cfg = d_.cfg;
  const auto& [action, base, p, order, reprice, value, wire, arrived] = item;
  const int64_t oid = wire.Oid;
  std::optional<int64_t> newOid;
  if (modified) {
    newOid = *modified;
  } else {
    logf("hl: %s order %s (oid=%d): %v", action, p.OrderID, oid, modified.error());
    if (modified.error().outcomeUnknown) {
      newOid = co_await settleAmend(stop, action, base, order, oid, modified.error());
    } else if (!order->ended) {
      JsonObject meta = exceptionMeta(action, modified.error().msg);
      meta["venue_oid"] = JsonValue(oid);
      co_await report(stop, buildException(cfg, base, order->orig, std::move(meta)));
    }
  }
  order->amending = 0;
  auto held = std::exchange(order->heldEnd, std::nullopt);
  if (!newOid) {
    // Not amended: an end of the order seen meanwhile was the exchange's own.
    if (held && !order->ended) co_await processFill(stop, *held);
    co_return;
  }
  if (order->ended) co_return;  // the amended order already ended, with its report
  // The replaced id keeps finding the order for late fills; an older one is let go.
  if (order->formerOid != 0 && order->formerOid != oid)
    if (auto it = oidMap.find(order->formerOid); it != oidMap.end() && it->second == order) oidMap.erase(it);
  order->formerOid = oid;
  track(p.OrderID, *newOid, order);
  if (auto v = order->orig.Meta.find("venue_oid"); v != order->orig.Meta.end()) v->second = JsonValue(*newOid);
  if (reprice) {
    logf("hl: repriced order=%s oid=%d→%d new_price=%g", p.OrderID, oid, *newOid, value);
    order->orig.Price = value;
  } else {
    logf("hl: resized order=%s oid=%d→%d new_qty=%g", p.OrderID, oid, *newOid, value);
    order->orig.Qty = value;
  }
  JsonObject openMeta;
  openMeta["action"] = JsonValue(action);
  openMeta["venue_oid"] = JsonValue(*newOid);
  co_await report(stop, buildUpdate(cfg, base, order->orig, "open", order->orig.Qty, 0, std::move(openMeta)));
  co_await adoptWaitingFills(stop, *newOid);
}

awaitable<std::optional<int64_t>> orderManager::settleAmend(StopSignal& stop, const std::string& action,
                                                            const std::string& base,
                                                            std::shared_ptr<activeOrder> order, int64_t oid,
                                                            const Error& err) {
  // By client order id when it has one: that finds the amended order too.
  const bool byCloid = !order->cloid.empty();
  venue::OrderRef ref = oid;
  if (byCloid) ref = order->cloid;
  auto answer = co_await askStatus(stop, action, order->orig.OrderID, std::move(ref));
  if (order->ended) co_return std::nullopt;
  std::string message = err.msg;
  if (answer && answer->Status == "open" && answer->Oid != 0 && answer->Oid != oid) co_return answer->Oid;
  if (answer && (answer->Status == "filled" || (byCloid && venue::endedCancelled(answer->Status)))) {
    if (answer->Oid != 0 && answer->Oid != oid) {
      // The amended order, ended since.
      order->formerOid = oid;
      order->oid = answer->Oid;
    }
    co_await endAsVenueSays(stop, order, *answer, base);
    co_return std::nullopt;
  }
  // Not amended (still open under its old id, or unknown), or nobody knows.
  if (!answer || answer->Status != "open") message = "outcome unknown: " + err.msg;
  if (answer && answer->Status == "unknownOid") message = err.msg;
  JsonObject meta = exceptionMeta(action, message);
  meta["venue_oid"] = JsonValue(oid);
  co_await report(stop, buildException(d_.cfg, base, order->orig, std::move(meta)));
  co_return std::nullopt;
}

}  // namespace hl::orders
