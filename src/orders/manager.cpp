/*
 * Turns a placement command into a venue request, settles what became of it, and keeps the tables
 * by which stream updates and fills find live orders. preparePlace registers the order under a new
 * client id and returns the request; finishPlace takes the venue's result and leads to placed, a
 * refusal, or settlePlace when the outcome is unknown. One activeOrder is shared by cloidMap and
 * oidMap, while corvaneMap leads from the hub's order id to a venue id. The fill listener changes
 * the same objects while a coroutine here is suspended, so ended and oid are looked at again after
 * venue calls.
 */
#include "orders/manager.hpp"

#include <algorithm>
#include <set>

#include "core/backoff.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "orders/reports.hpp"

namespace hl::orders {

// Long is the fallback: a size of 2.5 gives 0 for "flat", -2.5 for "short" and 2.5 for whatever
// else the side says.
double signedQty(const std::string& side, double size) {
  if (side == "flat") return 0;
  if (side == "short") return -size;
  return size;
}

namespace {

// The venue id is not set here: track sets it, or processFill when the stream shows the order
// first.
std::shared_ptr<activeOrder> newActiveOrder(const std::string& baseTopic, const hub::OrderPayload& orig,
                                            const std::string& cloid, double filledQty) {
  auto a = std::make_shared<activeOrder>();
  a->baseTopic = baseTopic;
  a->orig = orig;
  a->cloid = cloid;
  a->filledQty = filledQty;
  return a;
}

}  // namespace

// Both directions come from the same list. If two symbols share a coin, each still finds the coin,
// but coinToSymbol keeps the later symbol, and fees of that coin are booked under it.
orderManager::orderManager(Deps deps) : d_(std::move(deps)) {
  for (const auto& s : d_.cfg.Symbols) {
    coins[s.Symbol] = s.Coin;
    coinToSymbol[s.Coin] = s.Symbol;
  }
}

// Two steps, symbol to coin and coin to asset; a configured symbol whose coin is missing from
// assets counts as unknown too.
std::optional<orderManager::SymbolInfo> orderManager::lookupSymbol(const std::string& symbol) const {
  auto c = coins.find(symbol);
  if (c == coins.end()) return std::nullopt;
  auto a = d_.assets.find(c->second);
  if (a == d_.assets.end()) return std::nullopt;
  return SymbolInfo{c->second, a->second};
}

// 16 random bytes as hex after "0x", 34 characters in all. It must be unique among live orders,
// since it is the key of cloidMap.
std::string orderManager::newCloid() {
  std::array<uint8_t, 16> b;
  random().fill(b);
  return "0x" + toHex(b);
}

// An empty string means no objection. A symbol with no entry in positions passes, while a recorded
// size of 0 is refused: no record is not the same as a known flat position. Only the direction is
// compared, not the quantity.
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

// The outcome is counted before the send, which may suspend, so the counters can be ahead of what
// the hub has received.
awaitable<void> orderManager::report(StopSignal& stop, hub::Envelope env) {
  switch (outcomeOf(env)) {
    case Outcome::filled: ++counts_.filled; break;
    case Outcome::cancelled: ++counts_.cancelled; break;
    case Outcome::refused: ++counts_.refused; break;
    case Outcome::unknown: ++counts_.unknown; break;
    case Outcome::none: break;
  }
  co_await hub::sendOrderEnv(stop, d_.send, std::move(env));
}

// Empty while the command may still be sent. With a limit of 5000, a wait of 5000 ms passes and
// 5001 is expired; a limit of 0 or less turns the check off. Age is measured on the steady clock,
// so wall clock changes do not alter it.
std::string orderManager::expired(TimePoint arrived) const {
  const int64_t limit = d_.cfg.CommandMaxAgeMs;
  if (limit <= 0) return {};
  const int64_t waited = std::chrono::duration_cast<Millis>(SteadyClock::now() - arrived).count();
  return waited > limit ? format("command expired: waited %d ms", waited) : std::string();
}

// The same deadline as a wall clock time: now, less the time already waited, plus the limit. With
// a limit of 5000 and 1200 ms waited, it lies 3800 ms ahead; after a wait beyond the limit it lies
// in the past.
std::optional<int64_t> orderManager::expiresAfter(TimePoint earliest) const {
  const int64_t limit = d_.cfg.CommandMaxAgeMs;
  if (limit <= 0) return std::nullopt;
  const int64_t waited = std::chrono::duration_cast<Millis>(SteadyClock::now() - earliest).count();
  return clock().wallMs() - waited + limit;
}

// Use this rather than venue::meaningOf where an unfamiliar status should leave a trace in the
// log.
venue::Word orderManager::readWord(std::string_view status) {
  const venue::Word w = venue::meaningOf(status);
  // Static, so each unfamiliar status is logged once per process, not once per order or per
  // manager.
  static std::set<std::string, std::less<>> logged;
  if (w == venue::Word::unknown && logged.insert(std::string(status)).second)
    logf("hl: order status %q is not one the service knows — orders with it are left as they are", status);
  return w;
}

// Removes every table entry that leads to this order, and none that has since passed to another.
// The ids in the order itself, apart from knownOids, stay readable afterwards; end relies on that.
void orderManager::forget(const std::shared_ptr<activeOrder>& a, int64_t alsoOid) {
  auto keep = a;  // the tables may hold the last other references
  // The hub order id may still lead to an id this life had before (an amendment settled
  // by a status query that said the amended order had ended): released all the same.
  if (auto it = corvaneMap.find(a->orig.OrderID); it != corvaneMap.end()) {
    // The hub id may have been registered again for a newer order; its entry goes only if the
    // venue id in it belonged to this one.
    const int64_t v = it->second;
    const bool ours = v == a->oid || v == alsoOid || v == a->formerOid || v == a->amending || a->had(v);
    if (ours) corvaneMap.erase(it);
  }
  if (auto it = cloidMap.find(a->cloid); it != cloidMap.end() && it->second == a) cloidMap.erase(it);
  const auto release = [&](int64_t id) {
    if (auto it = oidMap.find(id); id != 0 && it != oidMap.end() && it->second == a) oidMap.erase(it);
  };
  for (int64_t id : {a->oid, a->formerOid, a->amending, alsoOid}) release(id);
  for (int64_t id : a->knownOids) release(id);
  a->knownOids.clear();
}

// Gives the current venue id if oid is one this hub order had before, else 0. An order placed as
// 101 and amended to 205 answers 205 when asked about 101, and 0 when asked about 205 or an id it
// never had.
int64_t orderManager::replacedBy(const std::string& orderID, int64_t oid) const {
  if (oid == 0) return 0;
  auto c = corvaneMap.find(orderID);
  if (c == corvaneMap.end() || c->second == oid) return 0;
  auto live = oidMap.find(c->second);
  if (live == oidMap.end()) return 0;
  const activeOrder& a = *live->second;
  if (a.oid == oid || a.oid == 0) return 0;
  return a.formerOid == oid || a.had(oid) ? a.oid : 0;
}

// Earlier ids stay in oidMap, so late fills under them still reach the order; knownOids records
// each id once so that forget can release them all.
void orderManager::bindOid(int64_t oid, const std::shared_ptr<activeOrder>& a) {
  oidMap[oid] = a;
  if (!a->had(oid)) a->knownOids.push_back(oid);
}

// True for the first caller only, and the caller that gets true sends the final report. Nothing
// suspends between the test and the set, so the stream and a status query cannot both report the
// end.
bool orderManager::end(const std::shared_ptr<activeOrder>& a) {
  if (a->ended) return false;
  a->ended = true;
  forget(a);
  for (int64_t id : {a->oid, a->formerOid})
    if (id != 0) endedOids_.insert(id);
  if (!a->cloid.empty()) endedCloids_.insert(a->cloid);
  return true;
}

// Makes oid the current id without checking ended: callers check first, or a finished order would
// return to the tables.
void orderManager::track(const std::string& orderID, int64_t oid, std::shared_ptr<activeOrder> a) {
  a->oid = oid;
  corvaneMap[orderID] = oid;
  bindOid(oid, a);
}

// Takes in an order that already exists at the venue. False means it had ended before, and the
// tables are left untouched. filledQty is the starting point to which applyFill adds, so it must
// hold what was filled earlier.
bool orderManager::registerOpen(const std::string& orderID, int64_t oid, const std::string& baseTopic,
                                const hub::OrderPayload& o, const std::string& cloid, double filledQty) {
  if (endedBefore(oid, cloid)) return false;
  auto order = newActiveOrder(baseTopic, o, cloid, filledQty);
  // The payload on record is the latest report's, whatever it was about (a refused
  // cancel, a relaying): later reports of the order say only what identifies it now.
  order->orig.Meta.clear();
  if (!cloid.empty()) order->orig.Meta["cloid"] = JsonValue(cloid);
  order->orig.Meta["venue_oid"] = JsonValue(oid);
  track(orderID, oid, order);
  if (!cloid.empty()) cloidMap[cloid] = std::move(order);
  return true;
}

// Only builds the report; sending it is left to the caller. Nothing is returned for a payload that
// is empty or does not decode, or for a message that is no command.
std::optional<hub::Envelope> orderManager::droppedCommandReport(const hub::Envelope& env) const {
  hub::OrderPayload p;
  if (env.Payload.text.empty() || !json::decode(env.Payload.text, p)) return std::nullopt;
  if (p.AccountID.empty()) p.AccountID = d_.accountID;
  // The action and report topic the command would have had.
  const std::string& t = env.Topic;
  // The topic decides before the status does: a payload with status "new" on a ".cancel" topic is
  // a cancel.
  std::string action, base;
  auto cut = [&](std::string_view suffix) { return t.substr(0, t.size() - suffix.size()); };
  if (t.ends_with(".sync")) {
    action = "sync", base = cut(".sync");
  } else if (t.starts_with("expiry.")) {
    // The 7 characters of "expiry." are swapped for "order.", so "expiry.abc" reports on
    // "order.abc".
    action = "expiry", base = "order." + t.substr(7);
  } else if (t.ends_with(".cancel")) {
    action = "cancel", base = cut(".cancel");
  } else if (t.ends_with(".reprice")) {
    action = "reprice", base = cut(".reprice");
  } else if (t.ends_with(".resize")) {
    action = "resize", base = cut(".resize");
  } else if (p.Status == "new") {
    action = "place", base = t;
  } else {
    return std::nullopt;
  }
  return buildException(d_.cfg, base, p, exceptionMeta(action, "command queue full — command dropped"));
}

// Returns an item ready to send, or nothing once the refusal has been reported. The checks before
// registration leave nothing to undo; a failure after it must take the client id out of cloidMap
// again.
awaitable<std::optional<orderManager::PlaceItem>> orderManager::preparePlace(StopSignal& stop, const std::string& topic,
                                                                          hub::OrderPayload p, TimePoint arrived) {
  const auto& cfg = d_.cfg;
  // A placement that waited too long is the trader's no longer: it is not sent.
  if (auto why = expired(arrived); !why.empty()) {
    logf("hl: place order %s: %s", p.OrderID, why);
    co_await report(stop, buildException(cfg, topic, p, exceptionMeta("place", why)));
    co_return std::nullopt;
  }
  if (auto why = checkReduceOnly(p); !why.empty()) {
    co_await report(stop, buildException(cfg, topic, p, exceptionMeta("place", why)));
    co_return std::nullopt;
  }
  auto sym = lookupSymbol(p.Symbol);
  if (!sym) {
    logf("hl: unknown symbol %q", p.Symbol);
    co_await report(stop, buildException(cfg, topic, p, exceptionMeta("place", "unknown symbol: " + p.Symbol)));
    co_return std::nullopt;
  }

  // Registered before the venue is called, so stream events for the order that arrive
  // while placement is under way find it by its client order id.
  const std::string cloid = newCloid();
  auto order = newActiveOrder(topic, p, cloid, 0);
  order->placedAt = clock().now();
  cloidMap[cloid] = order;

  JsonObject relayMeta;
  relayMeta["action"] = JsonValue(std::string("place"));
  relayMeta["cloid"] = JsonValue(cloid);
  co_await report(stop, buildRelaying(cfg, topic, p, std::move(relayMeta)));

  // A market order is priced from the book as it is now, when its request is built.
  std::shared_ptr<const venue::L2Book> book;
  // Loaded after the relaying report, whose send may suspend, so the price does not come from an
  // older book. The local shared pointer keeps the book alive while orderWire reads it through a
  // raw pointer.
  if (auto it = d_.booksByCoin.find(sym->coin); it != d_.booksByCoin.end() && it->second) book = it->second->load();
  venue::OrderRequest req{sym->coin, p.Side == "buy", p.Price, p.Qty, cloid, p.ReduceOnly, p.PostOnly};
  auto wire = venue::orderWire(cfg, sym->asset, req, book.get());
  if (!wire) {
    logf("hl: place order %s: %v", p.OrderID, wire.error());
    // The hub has already seen the relaying report, so here the exception follows it.
    cloidMap.erase(cloid);
    co_await report(stop, buildException(cfg, topic, p, exceptionMeta("place", wire.error().msg)));
    co_return std::nullopt;
  }
  co_return PlaceItem{topic, std::move(order), std::move(*wire), arrived};
}

// A definite error drops the order at once. An unknown outcome keeps it registered, since the
// venue may have taken it.
awaitable<void> orderManager::finishPlace(StopSignal& stop, const PlaceItem& item, Result<venue::PlaceResult> res) {
  const hub::OrderPayload& p = item.order->orig;
  if (!res) {
    logf("hl: place order %s: %v", p.OrderID, res.error());
    if (res.error().outcomeUnknown) {
      co_await settlePlace(stop, item.topic, item.order, res.error());
      co_return;
    }
    // Erased before the report suspends, so that a stream update arriving meanwhile cannot match
    // an order being reported as refused.
    cloidMap.erase(item.order->cloid);
    co_await report(stop, buildException(d_.cfg, item.topic, p, exceptionMeta("place", res.error().msg)));
    co_return;
  }
  co_await placed(stop, item.topic, item.order, *res);
}

// Shared by a direct answer and by the settling paths, which pass a result made up from a status
// answer or from the stream.
awaitable<void> orderManager::placed(StopSignal& stop, const std::string& topic,
                                     const std::shared_ptr<activeOrder>& order, const venue::PlaceResult& res) {
  const hub::OrderPayload& p = order->orig;
  logf("hl: placed order=%s oid=%d status=%s", p.OrderID, res.Oid, res.Status);
  ++counts_.placed;
  // The fill listener may have ended the order while placement was under way.
  if (order->ended) co_return;
  // From here fills find the order by its venue id, including those that arrive while the open
  // report is being sent.
  track(p.OrderID, res.Oid, order);
  if (res.Status == "filled") {
    // The fill listener reports "filled", at this price, once the fills add up.
    order->pendingFilled = true;
    order->pendingAvgPx = res.AvgPx;
  } else {
    ++counts_.rested;
    JsonObject openMeta;
    openMeta["cloid"] = JsonValue(order->cloid);
    co_await report(stop, buildUpdate(d_.cfg, topic, p, "open", p.Qty, 0, std::move(openMeta)));
  }
  // Comes after the open report, so the hub hears "open" before the partial fills that had been
  // waiting.
  co_await adoptWaitingFills(stop, res.Oid);
}

awaitable<Result<venue::orderStatusResult>> orderManager::askStatus(StopSignal& stop, std::string_view action,
                                                                     const std::string& orderID, venue::OrderRef ref) {
  auto answer = co_await venue::queryOrderStatus(d_.http, venueCtx(stop), d_.cfg.HLRestURL, d_.wallet, ref);
  if (answer) {
    logf("hl: settle %s order=%s: exchange says %s", action, orderID, answer->Status);
  } else {
    logf("hl: settle %s order=%s: status query: %v", action, orderID, answer.error());
  }
  co_return answer;
}

// Asks by client id, as the venue id may not be known. What the stream did during the query comes
// first if it ended the order; otherwise the answer decides, and only without one does an id seen
// on the stream.
awaitable<void> orderManager::settlePlace(StopSignal& stop, const std::string& topic,
                                          std::shared_ptr<activeOrder> order, const Error& err) {
  const auto& cfg = d_.cfg;
  const hub::OrderPayload p = order->orig;
  venue::OrderRef ref = order->cloid;
  auto answer = co_await askStatus(stop, "place", p.OrderID, std::move(ref));
  if (order->ended) co_return;  // the stream ended it meanwhile, with its report
  if (!answer && order->oid != 0) {
    // The stream showed the order under its id meanwhile: the exchange took it, and it rests.
    const venue::PlaceResult res{order->oid, "resting", 0, 0};
    co_await placed(stop, topic, order, res);
    co_return;
  }
  if (!answer) {
    // The client order id stays registered: if the exchange took the order, its stream
    // updates and fills still find it and report it, and the status is asked again.
    order->outcomeUnknown = true;
    co_await report(stop, buildException(cfg, topic, p, exceptionMeta("place", "outcome unknown: " + err.msg)));
    spawnTask(settlePlaceLater(stop, topic, order));
    co_return;
  }
  co_await placedAsVenueSays(stop, topic, order, *answer, err.msg);
}

// Maps a status answer onto the paths a direct answer would have taken; err is the original
// placement error, reported if the venue never had the order.
awaitable<void> orderManager::placedAsVenueSays(StopSignal& stop, const std::string& topic,
                                                const std::shared_ptr<activeOrder>& order,
                                                const venue::orderStatusResult& answer, const std::string& err) {
  const hub::OrderPayload p = order->orig;
  const std::string& st = answer.Status;
  const venue::Word word = venue::meaningOf(st);
  if (word == venue::Word::open || word == venue::Word::triggered || word == venue::Word::filled) {
    // As if placement had answered: resting, or filled on arrival.
    const venue::PlaceResult res{answer.Oid, word == venue::Word::filled ? "filled" : "resting", 0, 0};
    co_await placed(stop, topic, order, res);
  } else if (venue::endedCancelled(st)) {
    logf("hl: placed order=%s oid=%d status=%s", p.OrderID, answer.Oid, st);
    // Tracked although already over: applyFill needs the venue id to count waiting fills, which go
    // into the order's fee and filled quantity before the cancelled report. endAsVenueSays then
    // clears the tables.
    track(p.OrderID, answer.Oid, order);
    co_await adoptWaitingFills(stop, answer.Oid);
    co_await endAsVenueSays(stop, order, answer, topic);
  } else {
    cloidMap.erase(order->cloid);
    // Refused, or never arrived: the placement failed after all.
    const std::string message = st == "unknownOid" ? err : "order rejected: " + st;
    co_await report(stop, buildException(d_.cfg, topic, p, exceptionMeta("place", message)));
  }
}

// Runs as its own task after settlePlace has returned, hence topic and order by value. It waits
// before the first query because settlePlace has just asked.
awaitable<void> orderManager::settlePlaceLater(StopSignal& stop, std::string topic, std::shared_ptr<activeOrder> order) {
  Backoff backoff(kRetryBase.count(), kRetryCap.count());
  // Settled once the stream or an answer gave it a venue order id, or it ended.
  const auto settled = [&] { return order->ended || order->oid != 0 || !cloidMap.contains(order->cloid); };
  while (co_await backoff.wait(stop) && !settled()) {
    auto answer = co_await venue::queryOrderStatus(d_.http, venueCtx(stop), d_.cfg.HLRestURL, d_.wallet, order->cloid);
    if (stop.stopped() || settled()) co_return;
    // Judged after the answer is in, so a definite answer still settles the order however late.
    // Until the patience runs out, "unknownOid" is no proof of failure and is asked again.
    const bool patient = clock().now() - order->placedAt < unknownPlacementPatience;
    const hub::OrderPayload& p = order->orig;
    if (answer && answer->Status != "unknownOid") {
      logf("hl: settle place order=%s: exchange says %s", p.OrderID, answer->Status);
      if (answer->Status == "filled") {
        // Its fills may be long gone from the waiting room: the exchange's numbers end it.
        track(p.OrderID, answer->Oid, order);
        co_await adoptWaitingFills(stop, answer->Oid);
        if (!order->ended) co_await endAsVenueSays(stop, order, *answer, topic);
      } else if (const auto w = venue::meaningOf(answer->Status);
                 w == venue::Word::open || w == venue::Word::triggered || w == venue::Word::cancelled) {
        co_await placedAsVenueSays(stop, topic, order, *answer, "");
      } else {
        cloidMap.erase(order->cloid);  // refused after all; its exception was sent
      }
      co_return;
    }
    if (!patient) {
      logf("hl: settle place order=%s cloid=%s: %s — forgotten", p.OrderID, order->cloid,
           answer ? "the exchange does not know it" : "status queries keep failing: " + answer.error().msg);
      // No second report: settlePlace already told the hub that the outcome was unknown.
      cloidMap.erase(order->cloid);
      co_return;
    }
    if (!answer) logf("hl: settle place order=%s: status query: %v — trying again in %dms", p.OrderID, answer.error(),
                      backoff.current());
  }
}

// Expects a final status: whatever is neither rejected nor filled is reported as cancelled, so
// callers test the status first. If the order ended in the meantime, nothing is sent.
awaitable<void> orderManager::endAsVenueSays(StopSignal& stop, const std::shared_ptr<activeOrder>& a,
                                             const venue::orderStatusResult& answer, const std::string& base) {
  const venue::Word word = readWord(answer.Status);
  if (!end(a)) co_return;
  const hub::OrderPayload& o = a->orig;
  if (word == venue::Word::rejected) {
    // Taken, then refused (a trigger order rejected when it triggers, say).
    logf("hl: order=%s oid=%d %s at the exchange", o.OrderID, a->oid, answer.Status);
    co_await report(stop, buildException(d_.cfg, base, o, exceptionMeta("place", "order rejected: " + answer.Status)));
    co_return;
  }
  if (word == venue::Word::filled) {
    logf("hl: fill order=%s oid=%d", o.OrderID, a->oid);
    co_await report(stop, buildUpdate(d_.cfg, base, o, "filled", o.Qty, a->pendingAvgPx));
    co_return;
  }
  // What was left open when it ended: the exchange's word, else what the fills leave.
  double remaining = answer.Sz >= 0 ? answer.Sz : std::max(o.Qty - a->filledQty, 0.0);
  // A topic in cancelledOn takes precedence over the caller's base, as it does in processFill.
  co_await report(stop, buildUpdate(d_.cfg, a->cancelledOn.empty() ? base : a->cancelledOn, o, "cancelled", remaining, 0));
}

}  // namespace hl::orders
