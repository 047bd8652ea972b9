// Start-up reconciliation: orders the hub holds open on a route are matched with the
// venue's open orders by client order id and tracked again, or resolved by their state
// at the venue.

#include <algorithm>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/json.hpp"
#include "hub/api.hpp"
#include "orders/manager.hpp"
#include "venue/info.hpp"

namespace hl::orders {

OrderState latestOrderState(const std::vector<hub::Envelope>& history) {
  OrderState st;
  if (history.empty() || !json::decode(history.back().Payload.text, st.latest)) return st;
  st.found = true;
  for (const auto& e : history) {
    hub::OrderPayload p;
    if (!json::decode(e.Payload.text, p)) continue;
    auto it = p.Meta.find("cloid");
    if (st.cloid.empty() && it != p.Meta.end() && it->second.str() && !it->second.str()->empty())
      st.cloid = *it->second.str();
    st.filledQty = std::max(st.filledQty, p.FilledQty);
    st.fee = std::max(st.fee, p.Fee);
    if (auto v = p.Meta.find("venue_oid"); v != p.Meta.end() && v->second.number() && *v->second.number() > 0)
      st.venueOid = static_cast<int64_t>(*v->second.number());
  }
  return st;
}

awaitable<void> orderManager::reconcileOpenOrders(const Ctx& ctx, const hub::RouteConfig& route) {
  const auto& cfg = d_.cfg;
  const std::string& topic = route.Topics.Order;
  // Routes that share an order topic share its orders: one reconciliation reports them.
  // Claimed before the first request, given back when it fails so a later seed retries.
  if (!reconciledTopics_.insert(topic).second) co_return;
  auto ids = co_await hub::fetchOpenOrderIDs(d_.http, ctx, cfg.CorvaneWSURL, cfg.CorvaneAPIKey, topic);
  if (!ids) {
    reconciledTopics_.erase(topic);
    logf("hl: reconcile %s: fetch open orders: %v", topic, ids.error());
    co_return;
  }
  if (ids->empty()) co_return;
  auto venueOpen = co_await venue::fetchOpenOrders(d_.http, ctx.withTimeout(Millis(cfg.RequestTimeoutMs)),
                                                   cfg.HLRestURL, d_.wallet);
  if (!venueOpen) {
    reconciledTopics_.erase(topic);
    logf("hl: reconcile %s: fetch venue open orders: %v", topic, venueOpen.error());
    co_return;
  }
  std::map<std::string, venue::WsBasicOrder> byCloid;
  for (const auto& o : *venueOpen)
    if (o.Cloid && !o.Cloid->empty()) byCloid[*o.Cloid] = o;
  logf("hl: reconcile %s: %d Corvane-open order(s) against %d venue-open order(s)", topic, ids->size(),
       venueOpen->size());

  for (const auto& id : *ids) {
    auto history = co_await hub::fetchOrderHistory(d_.http, ctx, cfg.CorvaneWSURL, cfg.CorvaneAPIKey, id);
    if (!history) {
      logf("hl: reconcile order=%s: fetch history: %v", id, history.error());
      continue;
    }
    auto st = latestOrderState(*history);
    if (!st.found) {
      logf("hl: reconcile order=%s: no history found", id);
      continue;
    }
    // Accounts whose routes share an order topic share its open orders: each reconciles
    // its own (another's asked with this wallet would be "not found", yet it lives).
    if (!st.latest.AccountID.empty() && st.latest.AccountID != d_.accountID) continue;
    if (st.cloid.empty()) {
      logf("hl: reconcile order=%s: no cloid on record — cannot correlate to a venue order, skipping", id);
      continue;
    }
    // A report of a partly filled order carries the fill so far in qty and the order's
    // size in orig_qty: the order is tracked again with its size, and with the most that
    // its reports or the exchange ever said was filled and paid.
    hub::OrderPayload o = st.latest;
    o.Status = "new";
    if (st.latest.OrigQty > 0) o.Qty = st.latest.OrigQty;
    o.Fee = std::max(o.Fee, st.fee);
    double filled = st.filledQty;
    if (auto open = byCloid.find(st.cloid); open != byCloid.end()) {
      const auto& v = open->second;
      if (auto sz = parseDecimal(v.Sz), orig = parseDecimal(v.OrigSz); sz && orig) filled = std::max(filled, *orig - *sz);
      // A later seed may find an order this run already tracks: its record stays, and
      // an id an amendment has replaced since changes nothing.
      if (replacedBy(id, v.Oid) != 0) continue;
      if (oidMap.contains(v.Oid)) {
        corvaneMap[id] = v.Oid;
      } else if (registerOpen(id, v.Oid, topic, o, st.cloid, filled)) {
        co_await adoptWaitingFills(*ctx.stop, v.Oid);
      }
      logf("hl: reconcile order=%s cloid=%s: still open, re-registered", id, st.cloid);
      continue;
    }
    logf("hl: reconcile query order=%s cloid=%s", id, st.cloid);
    const Ctx query = ctx.withTimeout(Millis(cfg.RequestTimeoutMs));
    auto answer = co_await venue::queryOrderStatus(d_.http, query, cfg.HLRestURL, d_.wallet, st.cloid);
    if (answer && st.venueOid != 0 && answer->Oid != st.venueOid) {
      // Amended by an earlier version of the service, which did not carry the client
      // order id over: the cloid names the replaced order, or nothing, while the venue
      // order id the reports last recorded names the order itself.
      logf("hl: reconcile query order=%s oid=%d", id, st.venueOid);
      answer = co_await venue::queryOrderStatus(d_.http, ctx.withTimeout(Millis(cfg.RequestTimeoutMs)), cfg.HLRestURL,
                                                d_.wallet, st.venueOid);
    }
    if (!answer) {
      logf("hl: reconcile order=%s cloid=%s: query status: %v", id, st.cloid, answer.error());
      continue;
    }
    logf("hl: reconcile order=%s cloid=%s status=%s", id, st.cloid, answer->Status);
    co_await resolveVenueOrder(*ctx.stop, topic, o, st.cloid, *answer, "reconcile", filled);
  }
}

}  // namespace hl::orders
