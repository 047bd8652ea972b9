// The fill listener: the venue's order updates and fills for the account's wallet,
// matched to tracked orders, become partial, filled and cancelled reports; every fill's
// fee goes on to the position publisher.

#include <cmath>

#include "core/format.hpp"
#include "core/log.hpp"
#include "orders/manager.hpp"
#include "orders/reports.hpp"

namespace hl::orders {
namespace {

// Fill sizes are decimal text summed in binary floating point: 0.3 + 0.6 falls
// short of 0.9 by one unit in the last place, and such an order must still complete.
bool fillsComplete(double filled, double qty) { return filled >= qty - 1e-9 * std::fabs(qty); }

}  // namespace

awaitable<void> orderManager::runFillListener(StopSignal& stop, Queue<std::vector<venue::WsOrder>>& updates,
                                              Queue<std::vector<venue::WsFill>>& fills) {
  // One wake-up for both queues, for as long as this task reads them.
  asio::steady_timer wakeUp(co_await asio::this_coro::executor, TimePoint::max());
  struct Shared {
    Queue<std::vector<venue::WsOrder>>& u;
    Queue<std::vector<venue::WsFill>>& f;
    ~Shared() {
      u.shareWakeUp(nullptr);
      f.shareWakeUp(nullptr);
    }
  } shared{updates, fills};
  updates.shareWakeUp(&wakeUp);
  fills.shareWakeUp(&wakeUp);
  // Neither queue has priority: when both hold a list, they take turns.
  bool fillsFirst = true;
  for (;;) {
    if (stop.stopped()) co_return;
    std::optional<std::vector<venue::WsFill>> fl;
    std::optional<std::vector<venue::WsOrder>> up;
    if (fillsFirst) {
      if (!(fl = fills.tryPop())) up = updates.tryPop();
    } else {
      if (!(up = updates.tryPop())) fl = fills.tryPop();
    }
    if (fl) {
      fillsFirst = false;
      for (const auto& f : *fl) co_await processUserFill(stop, f);
    } else if (up) {
      fillsFirst = true;
      for (const auto& u : *up) co_await processFill(stop, u);
    } else {
      StopSignal::Hook wake(stop, [&] { wakeUp.cancel(); });
      co_await wakeUp.async_wait(kUseTuple);
    }
  }
}

awaitable<void> orderManager::processFill(StopSignal& stop, const venue::WsOrder& u) {
  const int64_t oid = u.Order.Oid;
  std::shared_ptr<activeOrder> order;
  if (auto it = oidMap.find(oid); it != oidMap.end()) {
    order = it->second;
  } else {
    const std::string cloid = u.Order.Cloid.value_or("");
    if (cloid.empty()) {
      logf("hl: orderUpdates oid=%d status=%s: not in oidMap, no cloid — skipping", oid, u.Status);
      co_return;
    }
    auto byCloid = cloidMap.find(cloid);
    if (byCloid == cloidMap.end()) co_return;
    // Placement is still under way: from now on fills find the order by its venue id.
    order = byCloid->second;
    oidMap[oid] = order;
  }
  const double remaining = parseDecimal(u.Order.Sz).value_or(0);
  const auto& cfg = d_.cfg;
  if (u.Status == "filled") {
    if (!fillsComplete(order->filledQty, order->orig.Qty)) {
      order->pendingFilled = true;  // the fill that completes it sends the report
      co_return;
    }
    forget(oid, *order);
    logf("hl: fill order=%s oid=%d", order->orig.OrderID, oid);
    co_await report(stop, buildUpdate(cfg, order->baseTopic, order->orig, "filled", order->orig.Qty, 0));
  } else if (u.Status == "canceled" || u.Status == "marginCanceled") {
    forget(oid, *order);
    co_await report(stop, buildUpdate(cfg, order->baseTopic, order->orig, "cancelled", remaining, 0));
  }
}

awaitable<void> orderManager::processUserFill(StopSignal& stop, const venue::WsFill& f) {
  // Every fee of the wallet reaches the ledger, whether or not the order is tracked.
  const auto fee = parseDecimal(f.Fee);
  if (fee && *fee != 0 && d_.feeCh) {
    if (auto sym = coinToSymbol.find(f.Coin); sym != coinToSymbol.end()) {
      feeDelta inc{sym->second, *fee};  // built before the co_await (GCC 12)
      co_await sendOrStop(*d_.feeCh, stop, std::move(inc));
    }
  }
  // Looked up after the fee wait, which may have let other tasks end the order.
  auto it = oidMap.find(f.Oid);
  if (it == oidMap.end()) co_return;
  auto order = it->second;
  const double size = parseDecimal(f.Sz).value_or(0);
  if (!(size > 0)) co_return;
  order->filledQty += size;
  if (fee) order->orig.Fee += *fee;
  if (!f.FeeToken.empty()) order->orig.FeeAsset = f.FeeToken;

  const auto& cfg = d_.cfg;
  const auto& o = order->orig;
  if (!fillsComplete(order->filledQty, o.Qty)) {
    logf("hl: partial fill order=%s oid=%d filled=%g/%g", o.OrderID, f.Oid, order->filledQty, o.Qty);
    co_await report(stop, buildUpdate(cfg, order->baseTopic, o, "partial", order->filledQty, 0));
  } else if (order->pendingFilled) {
    forget(f.Oid, *order);
    logf("hl: fill order=%s oid=%d", o.OrderID, f.Oid);
    co_await report(stop, buildUpdate(cfg, order->baseTopic, o, "filled", o.Qty, order->pendingAvgPx));
  }
}

}  // namespace hl::orders
