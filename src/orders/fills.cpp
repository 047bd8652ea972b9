// The fill listener: the venue's order updates and fills for the account's wallet,
// matched to tracked orders, become partial, filled and cancelled reports; every fill's
// fee goes on to the position publisher.

#include <algorithm>
#include <cmath>

#include "core/backoff.hpp"
#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "orders/manager.hpp"
#include "orders/reports.hpp"
#include "venue/info.hpp"

namespace hl::orders {
namespace {

// Fill sizes are decimal text summed in binary floating point: 0.3 + 0.6 falls
// short of 0.9 by one unit in the last place, and such an order must still complete.
bool fillsComplete(double filled, double qty) { return filled >= qty - 1e-9 * std::fabs(qty); }

}  // namespace

awaitable<void> orderManager::runFillListener(StopSignal& stop, Queue<std::vector<venue::WsOrder>>& updates,
                                              Queue<venue::WsUserFills>& fills) {
  // One wake-up for both queues, for as long as this task reads them.
  asio::steady_timer wakeUp(co_await asio::this_coro::executor, TimePoint::max());
  struct Shared {
    Queue<std::vector<venue::WsOrder>>& u;
    Queue<venue::WsUserFills>& f;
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
    std::optional<venue::WsUserFills> fl;
    std::optional<std::vector<venue::WsOrder>> up;
    if (fillsFirst) {
      if (!(fl = fills.tryPop())) up = updates.tryPop();
    } else {
      if (!(up = updates.tryPop())) fl = fills.tryPop();
    }
    if (fl) {
      fillsFirst = false;
      if (fl->IsSnapshot) {
        co_await processFillSnapshot(stop, fl->Fills);
      } else {
        for (const auto& f : fl->Fills) co_await processUserFill(stop, f);
      }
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
  bool recognised = false;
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
    // Placement (or an amendment) is under way, or its outcome was unknown: from now on
    // fills find the order by this venue id, and the hub by its order id.
    order = byCloid->second;
    // An order an amendment replaced (the last one, or one before it): its updates come
    // late and describe that order, not this one.
    if (order->formerOid == oid || (order->oid != 0 && order->had(oid))) co_return;
    bindOid(oid, order);
    if (order->oid == 0) order->oid = oid;
    corvaneMap.try_emplace(order->orig.OrderID, oid);
    recognised = true;
  }
  // Updates of the order an amendment replaced describe that order, not this one.
  if (oid == order->formerOid && oid != order->oid) co_return;
  if (oid == order->amending && venue::endedCancelled(u.Status)) {
    order->heldEnd = u;  // the amendment's answer tells whether it was the amendment
    co_return;
  }
  if (recognised) {
    const venue::Word w = venue::meaningOf(u.Status);
    if (order->outcomeUnknown && !order->ended && (w == venue::Word::open || w == venue::Word::triggered)) {
      // Its placement was reported of unknown outcome: this is the first sign it rests.
      order->outcomeUnknown = false;
      logf("hl: placed order=%s oid=%d status=%s (seen on the stream)", order->orig.OrderID, oid, u.Status);
      JsonObject openMeta;
      openMeta["cloid"] = JsonValue(order->cloid);
      openMeta["venue_oid"] = JsonValue(oid);
      co_await report(stop, buildUpdate(d_.cfg, order->baseTopic, order->orig, "open", order->orig.Qty, 0,
                                        std::move(openMeta)));
    }
    co_await adoptWaitingFills(stop, oid);
    if (order->ended) co_return;
  }
  const double remaining = parseDecimal(u.Order.Sz).value_or(0);
  const auto& cfg = d_.cfg;
  const venue::Word word = readWord(u.Status);
  if (word == venue::Word::filled) {
    if (!fillsComplete(order->filledQty, order->orig.Qty)) {
      order->pendingFilled = true;  // the fill that completes it sends the report
      if (!order->filledCheckDue) {
        order->filledCheckDue = true;
        spawnTask(settleFilledLater(stop, order));
      }
      co_return;
    }
    if (!end(order)) co_return;
    logf("hl: fill order=%s oid=%d", order->orig.OrderID, oid);
    co_await report(stop, buildUpdate(cfg, order->baseTopic, order->orig, "filled", order->orig.Qty, 0));
  } else if (word == venue::Word::cancelled) {
    if (!end(order)) co_return;
    if (u.Status == "scheduledCancel") switchFired();
    const std::string& base = order->cancelledOn.empty() ? order->baseTopic : order->cancelledOn;
    co_await report(stop, buildUpdate(cfg, base, order->orig, "cancelled", remaining, 0));
  } else if (word == venue::Word::rejected) {
    if (!end(order)) co_return;
    logf("hl: order=%s oid=%d %s at the exchange", order->orig.OrderID, oid, u.Status);
    co_await report(stop, buildException(cfg, order->baseTopic, order->orig,
                                         exceptionMeta("place", "order rejected: " + u.Status)));
  }
}

awaitable<void> orderManager::processUserFill(StopSignal& stop, const venue::WsFill& f) {
  // A trade counts once, however often the exchange sends it (live, then in a snapshot).
  if (f.Tid != 0 && !seenTids_.insert(f.Tid)) co_return;
  ++counts_.fills;
  // Every fee of the wallet reaches the ledger, whether or not the order is tracked.
  const auto fee = parseDecimal(f.Fee);
  if (fee && *fee != 0 && d_.feeCh) {
    if (auto sym = coinToSymbol.find(f.Coin); sym != coinToSymbol.end()) {
      feeDelta inc{sym->second, *fee};  // built before the co_await (GCC 12)
      co_await sendOrStop(*d_.feeCh, stop, std::move(inc));
    }
  }
  co_await applyFill(stop, f);
}

awaitable<void> orderManager::applyFill(StopSignal& stop, const venue::WsFill& f) {
  const double size = parseDecimal(f.Sz).value_or(0);
  if (!(size > 0)) co_return;
  auto it = oidMap.find(f.Oid);
  if (it == oidMap.end()) {
    // Its order may not be known by this id yet (placement or amendment still answering).
    const TimePoint now = clock().now();
    while (!waitingFills_.empty() && now - waitingFills_.front().first > kFillWait) waitingFills_.pop_front();
    if (waitingFills_.size() < kMaxWaitingFills) waitingFills_.emplace_back(now, f);
    co_return;
  }
  auto order = it->second;
  const auto fee = parseDecimal(f.Fee);
  order->filledQty = exactQty(order->filledQty + size);
  if (fee) order->orig.Fee += *fee;
  if (!f.FeeToken.empty()) order->orig.FeeAsset = f.FeeToken;

  const auto& cfg = d_.cfg;
  const auto& o = order->orig;
  if (!fillsComplete(order->filledQty, o.Qty)) {
    logf("hl: partial fill order=%s oid=%d filled=%g/%g", o.OrderID, f.Oid, order->filledQty, o.Qty);
    co_await report(stop, buildUpdate(cfg, order->baseTopic, o, "partial", order->filledQty, 0));
  } else if (order->pendingFilled) {
    if (!end(order)) co_return;
    logf("hl: fill order=%s oid=%d", o.OrderID, f.Oid);
    co_await report(stop, buildUpdate(cfg, order->baseTopic, o, "filled", o.Qty, order->pendingAvgPx));
  } else if (!order->filledCheckDue) {
    // Complete by its fills, and the exchange's "filled" not seen here (it may have come
    // before the order was known, during a late reconciliation): its status ends it.
    order->filledCheckDue = true;
    spawnTask(settleFilledLater(stop, order));
  }
}

awaitable<void> orderManager::adoptWaitingFills(StopSignal& stop, int64_t oid) {
  const TimePoint now = clock().now();
  std::vector<venue::WsFill> mine;
  for (auto it = waitingFills_.begin(); it != waitingFills_.end();) {
    if (it->second.Oid == oid && now - it->first <= kFillWait) {
      mine.push_back(std::move(it->second));
      it = waitingFills_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& f : mine) co_await applyFill(stop, f);
}

awaitable<void> orderManager::processFillSnapshot(StopSignal& stop, const std::vector<venue::WsFill>& fills) {
  if (!snapshotSeen_) {
    // The first connection's snapshot: trades from before this run, already reported,
    // except that orders tracked before it (reconciled at start, or placed since) may
    // have filled between: their fills beyond what they already count are new.
    snapshotSeen_ = true;
    if (oidMap.empty()) {
      for (const auto& f : fills)
        if (f.Tid != 0) seenTids_.insert(f.Tid);
      co_return;
    }
    std::vector<const venue::WsFill*> inOrder;
    for (const auto& f : fills) inOrder.push_back(&f);
    std::stable_sort(inOrder.begin(), inOrder.end(), [](auto* a, auto* b) { return a->Time < b->Time; });
    std::map<const activeOrder*, double> sum;
    std::vector<const venue::WsFill*> fresh;
    for (const auto* f : inOrder) {
      auto it = oidMap.find(f->Oid);
      const double size = parseDecimal(f->Sz).value_or(0);
      if (it != oidMap.end() && size > 0) {
        double& s = sum[it->second.get()];
        s = exactQty(s + size);
        if (!fillsComplete(it->second->filledQty, s)) {
          fresh.push_back(f);
          continue;
        }
      }
      if (f->Tid != 0) seenTids_.insert(f->Tid);
    }
    for (const auto* f : fresh) co_await processUserFill(stop, *f);
    logf("hl: first fills after the start: %d fill(s) of tracked orders not counted before; checking tracked orders",
         fresh.size());
    spawnTask(checkTrackedOrders(stop));
    co_return;
  }
  size_t missed = 0;
  for (const auto& f : fills) {
    if (f.Tid != 0 && seenTids_.contains(f.Tid)) continue;
    ++missed;
    co_await processUserFill(stop, f);
  }
  logf("hl: stream gap: %d missed fill(s) processed; checking tracked orders", missed);
  spawnTask(checkTrackedOrders(stop));
}

void orderManager::spawnTask(awaitable<void> task) {
  if (d_.spawn) {
    d_.spawn(std::move(task));
  } else {
    asio::co_spawn(d_.http.executor(), std::move(task), asio::detached);
  }
}

awaitable<void> orderManager::settleFilledLater(StopSignal& stop, std::shared_ptr<activeOrder> a) {
  if (!co_await clock().sleepFor(stop, filledGrace)) co_return;
  Backoff backoff(kRetryBase.count(), kRetryCap.count());
  while (!a->ended) {
    const int64_t oid = a->oid;
    auto answer = co_await venue::queryOrderStatus(d_.http, venueCtx(stop), d_.cfg.HLRestURL, d_.wallet, oid);
    if (stop.stopped() || a->ended) co_return;
    if (answer && a->oid == oid && a->amending == 0) {
      if (answer->Status != "filled") co_return;  // not what the update said: the stream goes on
      logf("hl: order=%s oid=%d filled at the exchange with %g of %g in fills — ended by its status",
           a->orig.OrderID, oid, a->filledQty, a->orig.Qty);
      co_await endAsVenueSays(stop, a, *answer, a->baseTopic);
      co_return;
    }
    if (!answer) logf("hl: order=%s oid=%d filled check: %v — trying again in %dms", a->orig.OrderID, oid,
                      answer.error(), backoff.current());
    if (!co_await backoff.wait(stop)) co_return;
  }
}

awaitable<void> orderManager::settleCancelledLater(StopSignal& stop, std::shared_ptr<activeOrder> a) {
  if (!co_await clock().sleepFor(stop, cancelGrace)) co_return;
  Backoff backoff(kRetryBase.count(), kRetryCap.count());
  while (!a->ended) {
    const int64_t oid = a->oid;
    auto answer = co_await venue::queryOrderStatus(d_.http, venueCtx(stop), d_.cfg.HLRestURL, d_.wallet, oid);
    if (stop.stopped() || a->ended) co_return;
    if (answer && venue::ended(readWord(answer->Status))) {
      co_await endAsVenueSays(stop, a, *answer, a->baseTopic);
      co_return;
    }
    if (answer) {
      // The exchange took the cancel and still has the order open: it stays tracked.
      logf("hl: order=%s oid=%d cancelled, yet the exchange says %s — still tracked", a->orig.OrderID, oid,
           answer->Status);
      a->cancelledOn.clear();
      co_return;
    }
    logf("hl: order=%s oid=%d cancel check: %v — trying again in %dms", a->orig.OrderID, oid, answer.error(),
         backoff.current());
    if (!co_await backoff.wait(stop)) co_return;
  }
}

awaitable<void> orderManager::checkTrackedOrders(StopSignal& stop) {
  std::vector<std::shared_ptr<activeOrder>> pending;
  for (const auto& [oid, a] : oidMap)
    if (a->oid == oid && !a->ended && a->amending == 0) pending.push_back(a);
  // Exchange trouble often comes with stream drops: what the check could not settle is
  // checked again, with back-off, until every order is.
  Backoff backoff(kRetryBase.count(), kRetryCap.count());
  const auto& cfg = d_.cfg;
  while (!pending.empty()) {
    auto open = co_await venue::fetchOpenOrders(d_.http, venueCtx(stop), cfg.HLRestURL, d_.wallet);
    if (stop.stopped()) co_return;
    std::vector<std::shared_ptr<activeOrder>> unsettled;
    if (!open) {
      logf("hl: stream gap check: %v — trying again in %dms", open.error(), backoff.current());
      unsettled = std::move(pending);
    } else {
      std::set<int64_t> stillOpen;
      for (const auto& o : *open) stillOpen.insert(o.Oid);
      for (const auto& a : pending) {
        const int64_t oid = a->oid;
        // Ended, amended (the amendment settles it) or open: nothing to settle.
        if (a->ended || a->amending != 0 || stillOpen.contains(oid)) continue;
        auto answer = co_await venue::queryOrderStatus(d_.http, venueCtx(stop), cfg.HLRestURL, d_.wallet, oid);
        if (stop.stopped()) co_return;
        if (!answer) {
          logf("hl: stream gap check order=%s oid=%d: %v", a->orig.OrderID, oid, answer.error());
          unsettled.push_back(a);
          continue;
        }
        logf("hl: stream gap check order=%s oid=%d status=%s", a->orig.OrderID, oid, answer->Status);
        // The stream or a command may have ended or amended it while the exchange answered.
        if (a->ended || a->oid != oid || a->amending != 0) continue;
        if (venue::ended(readWord(answer->Status))) co_await endAsVenueSays(stop, a, *answer, a->baseTopic);
      }
      if (!unsettled.empty())
        logf("hl: stream gap check: %d order(s) unsettled — trying again in %dms", unsettled.size(), backoff.current());
    }
    pending = std::move(unsettled);
    if (!pending.empty() && !co_await backoff.wait(stop)) co_return;
  }
}

}  // namespace hl::orders
