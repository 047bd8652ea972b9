// Order sync: the venue's current state of one order, answered with the matching
// report; an order the venue still holds open is tracked again.

#include "core/log.hpp"
#include "hub/api.hpp"
#include "orders/manager.hpp"
#include "orders/reports.hpp"
#include "venue/info.hpp"

namespace hl::orders {

awaitable<void> orderManager::syncOrder(StopSignal& stop, std::string baseTopic, hub::OrderPayload p,
                                        std::string cloid) {
  const auto& cfg = d_.cfg;
  hub::OrderPayload o = p;
  o.Status = "new";
  venue::OrderRef ref;
  if (auto tracked = corvaneMap.find(p.OrderID); tracked != corvaneMap.end()) {
    ref = tracked->second;
    // Reports then carry the order's current price, quantity and fees.
    if (auto live = oidMap.find(tracked->second); live != oidMap.end()) o = live->second->orig;
  } else if (cloid.empty()) {
    co_await report(stop, buildException(cfg, baseTopic, o,
                                         exceptionMeta("sync", "order not tracked and no cloid available — restart may "
                                                               "have cleared state")));
    co_return;
  } else {
    ref = cloid;
  }
  const std::string refText = std::holds_alternative<int64_t>(ref) ? std::to_string(std::get<int64_t>(ref))
                                                                   : std::get<std::string>(ref);
  logf("hl: sync query order=%s wallet=%s oid=%v", p.OrderID, d_.wallet, refText);
  auto answer = co_await venue::queryOrderStatus(d_.http, venueCtx(stop), cfg.HLRestURL, d_.wallet, ref);
  // An order amended by an earlier version of the service lost its client order id at
  // the exchange, or names the replaced order: the venue order id the hub's history last
  // recorded names the order itself.
  if (answer && answer->Status != "open" && std::holds_alternative<std::string>(ref)) {
    auto history = co_await hub::fetchOrderHistory(d_.http, venueCtx(stop), cfg.CorvaneWSURL, cfg.CorvaneAPIKey,
                                                   p.OrderID);
    if (history) {
      if (int64_t oid = latestOrderState(*history).venueOid; oid != 0 && oid != answer->Oid) {
        logf("hl: sync query order=%s wallet=%s oid=%v", p.OrderID, d_.wallet, std::to_string(oid));
        answer = co_await venue::queryOrderStatus(d_.http, venueCtx(stop), cfg.HLRestURL, d_.wallet, oid);
      }
    }
  }
  if (!answer) {
    co_await report(stop, buildException(cfg, baseTopic, o, exceptionMeta("sync", answer.error().msg)));
    co_return;
  }
  logf("hl: sync order=%s status=%s", p.OrderID, answer->Status);
  co_await resolveVenueOrder(stop, baseTopic, o, cloid, *answer, "sync");
}

awaitable<void> orderManager::resolveVenueOrder(StopSignal& stop, const std::string& baseTopic,
                                                const hub::OrderPayload& o, const std::string& cloid,
                                                const venue::orderStatusResult& answer, const std::string& trigger,
                                                double filledQty) {
  const auto& cfg = d_.cfg;
  const std::string& status = answer.Status;
  const venue::Word word = status == "unknownOid" ? venue::Word::unknown : readWord(status);
  const bool isOpen = word == venue::Word::open || word == venue::Word::triggered;
  const bool isFinal = venue::ended(word);
  if (const int64_t now = replacedBy(o.OrderID, answer.Oid)) {
    // Asked before an amendment replaced that id: the order lives on under its new one.
    logf("hl: %s order=%s oid=%d: replaced by oid=%d since, nothing to report", trigger, o.OrderID, answer.Oid, now);
    co_return;
  }
  if ((isOpen || isFinal) && endedBefore(answer.Oid, cloid)) {
    // Whoever saw the end first reported it; this life gets no second final report.
    logf("hl: %s order=%s: already ended, nothing to report", trigger, o.OrderID);
    co_return;
  }
  if (isOpen) {
    const int64_t oid = answer.Oid;
    if (oid != 0) {
      if (auto known = oidMap.find(oid); known != oidMap.end()) {
        // Already tracked under this venue id: its fills, pending marks and fees stay.
        corvaneMap[o.OrderID] = oid;
      } else {
        registerOpen(o.OrderID, oid, baseTopic, o, cloid, std::max(filledQty, answer.filled().value_or(0)));
        co_await adoptWaitingFills(stop, oid);
      }
    }
    if (trigger != "sync") co_return;
    JsonObject meta;
    meta["cloid"] = JsonValue(cloid);
    meta["source"] = JsonValue(trigger);
    co_await report(stop, buildUpdate(cfg, baseTopic, o, "open", o.Qty, 0, std::move(meta)));
    co_return;
  }
  if (isFinal) {
    if (status == "scheduledCancel") switchFired();
    std::shared_ptr<activeOrder> tracked;
    if (auto t = corvaneMap.find(o.OrderID); t != corvaneMap.end()) {
      if (auto live = oidMap.find(t->second); live != oidMap.end()) tracked = live->second;
      if (!tracked) corvaneMap.erase(t);
    }
    if (tracked) {
      if (!end(tracked)) co_return;
    }
    if (answer.Oid != 0) endedOids_.insert(answer.Oid);
    if (!cloid.empty()) endedCloids_.insert(cloid);
    if (word == venue::Word::rejected) {
      co_await report(stop, buildException(cfg, baseTopic, o, exceptionMeta("place", "order rejected: " + status)));
      co_return;
    }
    JsonObject meta;
    meta["source"] = JsonValue(trigger);
    const bool filled = word == venue::Word::filled;
    // A cancelled order says what was left open: the exchange's word, else what is known filled.
    const double remaining = answer.Sz >= 0 ? answer.Sz : std::max(o.Qty - filledQty, 0.0);
    co_await report(stop, buildUpdate(cfg, baseTopic, o, filled ? "filled" : "cancelled", filled ? o.Qty : remaining, 0,
                                      std::move(meta)));
    co_return;
  }
  // A word the service does not know leaves the order as it is, and says nothing.
  if (status != "unknownOid") co_return;
  co_await report(stop, buildException(cfg, baseTopic, o, exceptionMeta(trigger, "order not found on exchange")));
}

}  // namespace hl::orders
