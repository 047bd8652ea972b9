// Start-up reconciliation: orders the hub holds open on a route are matched with the
// venue's open orders by client order id and tracked again, or resolved by their state
// at the venue.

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
    if (it != p.Meta.end() && it->second.str() && !it->second.str()->empty()) {
      st.cloid = *it->second.str();
      break;
    }
  }
  return st;
}

awaitable<void> orderManager::reconcileOpenOrders(const Ctx& ctx, const hub::RouteConfig& route) {
  const auto& cfg = d_.cfg;
  const std::string& topic = route.Topics.Order;
  auto ids = co_await hub::fetchOpenOrderIDs(d_.http, ctx, cfg.CorvaneWSURL, cfg.CorvaneAPIKey, topic);
  if (!ids) {
    logf("hl: reconcile %s: fetch open orders: %v", topic, ids.error());
    co_return;
  }
  if (ids->empty()) co_return;
  auto venueOpen = co_await venue::fetchOpenOrders(d_.http, ctx, cfg.HLRestURL, d_.wallet);
  if (!venueOpen) {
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
    if (st.cloid.empty()) {
      logf("hl: reconcile order=%s: no cloid on record — cannot correlate to a venue order, skipping", id);
      continue;
    }
    // A report of a partly filled order carries the fill so far in qty and the order's
    // size in orig_qty: the order is tracked again with its size and what was filled.
    hub::OrderPayload o = st.latest;
    o.Status = "new";
    if (st.latest.OrigQty > 0) o.Qty = st.latest.OrigQty;
    const double filled = st.latest.FilledQty;
    if (auto open = byCloid.find(st.cloid); open != byCloid.end()) {
      registerOpen(id, open->second.Oid, topic, o, st.cloid, filled);
      logf("hl: reconcile order=%s cloid=%s: still open, re-registered", id, st.cloid);
      continue;
    }
    logf("hl: reconcile query order=%s cloid=%s", id, st.cloid);
    auto answer = co_await venue::queryOrderStatus(d_.http, ctx, cfg.HLRestURL, d_.wallet, st.cloid);
    if (!answer) {
      logf("hl: reconcile order=%s cloid=%s: query status: %v", id, st.cloid, answer.error());
      continue;
    }
    logf("hl: reconcile order=%s cloid=%s status=%s", id, st.cloid, answer->Status);
    co_await resolveVenueOrder(*ctx.stop, topic, o, st.cloid, *answer, "reconcile", filled);
  }
}

}  // namespace hl::orders
