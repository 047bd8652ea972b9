/*
 * Runs the loop that turns venue state, fee changes and timer ticks into position and account
 * reports. One coroutine owns the last venue state, the fee ledger, the last report per symbol and
 * the set of open symbols, so they need no lock. Each turn handles one event: the durable tick
 * first, then the live tick, then positions, fees and spot balances, and it sleeps only when none
 * is due. New positions are compared with the previously open set, so a symbol that vanishes gets
 * a flat report.
 */
#include "positions/publisher.hpp"

#include <set>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "positions/funding.hpp"

namespace hl::positions {

void publishOnePosition(StopSignal& stop, const config::Config& cfg, const std::vector<hub::RouteConfig>& routes,
                        const std::string& symbol, const PositionPayload& p, hub::Outbound& send) {
  for (const auto& r : routes) {
    if (r.Symbol != symbol) continue;
    // A copy, because the fee percent belongs to the route: the caller's payload may go to several
    // routes and stays as it was.
    PositionPayload copy = p;
    copy.FeePercent = r.TakerFeePercent;
    auto text = json::encode(copy);
    auto env = hub::newEnvelope(cfg, "position", "position." + cfg.Venue + "." + r.RouteID + "." + symbol,
                                RawJson{text ? std::move(*text) : std::string()});
    hub::sendStateEnv(stop, send, std::move(env));
  }
}

void publishFlatPosition(StopSignal& stop, const config::Config& cfg, const std::string& symbol,
                         const std::vector<hub::RouteConfig>& routes, hub::Outbound& send) {
  PositionPayload flat;
  flat.Symbol = symbol;
  flat.Side = "flat";
  publishOnePosition(stop, cfg, routes, symbol, flat, send);
}

void republishPositionState(StopSignal& stop, const config::Config& cfg, const routeSet& routes,
                            std::map<std::string, PositionPayload>& state, hub::Outbound& send) {
  if (state.empty()) return;
  const auto snapshot = routes.snapshot();
  if (snapshot.empty()) return;
  const int64_t now = clock().wallMs();
  for (auto& [symbol, p] : state) {
    applyFunding(p, now);
    publishOnePosition(stop, cfg, snapshot, symbol, p, send);
  }
}

namespace {

// The next time point of a ticker that does not pile up missed ticks.
TimePoint nextTick(TimePoint due, Nanos period) {
  due += period;
  auto now = clock().now();
  // A late tick restarts from now: due 10 with period 1 gives 11 at time 10.3, but 15.2 at time
  // 14.2.
  return due <= now ? now + period : due;
}

}  // namespace

awaitable<void> runPositionPublisher(StopSignal& stop, PublisherDeps d) {
  const config::Config& cfg = d.cfg;
  std::map<std::string, std::string> coinToSymbol;
  for (const auto& s : cfg.Symbols) coinToSymbol[s.Coin] = s.Symbol;
  std::map<std::string, PositionPayload> state;
  feeLedger ledger;
  std::set<std::string> lastOpen;
  venue::WsWebData2 lastWD;
  double spotUSDC = 0;
  std::optional<TimePoint> lastDurableWrite;

  auto publish = [&](bool durable) {
    publishAccount(stop, cfg, d.account, d.wallet, lastWD, spotUSDC, ledger, &d.routes, durable, d.send);
  };
  publish(false);

  TimePoint liveAt = clock().now() + kLiveResync;
  TimePoint durableAt = clock().now() + kDurableWrite;
  while (!stop.stopped()) {
    const TimePoint now = clock().now();
    if (now >= durableAt) {
      durableAt = nextTick(durableAt, kDurableWrite);
      // With a position open each durable tick writes; with none, only the first one and then
      // those at least 900 seconds after the last write.
      if (!lastOpen.empty() || !lastDurableWrite || now - *lastDurableWrite >= kDurableAtLeastEvery) {
        lastDurableWrite = now;
        publish(true);
      }
    } else if (now >= liveAt) {
      liveAt = nextTick(liveAt, kLiveResync);
      publish(false);
      republishPositionState(stop, cfg, d.routes, state, d.send);
    } else if (auto wd = d.positionCh.tryPop()) {
      lastWD = std::move(*wd);
      publish(false);
      const auto snapshot = d.routes.snapshot();
      // lastOpen is left alone here, so a position that closes while no route exists still gets
      // its flat report from the first state that arrives once there is one.
      if (snapshot.empty()) continue;
      std::set<std::string> curSeen, curOpen;
      for (const auto& ap : lastWD.AssetPositions) {
        auto sym = coinToSymbol.find(ap.Position.Coin);
        if (sym == coinToSymbol.end()) continue;
        const std::string& symbol = sym->second;
        auto p = buildPositionPayload(symbol, ap.Position);
        if (!p) {
          // A size that does not read is bad input, not a closed position: the symbol
          // keeps what it had.
          curSeen.insert(symbol);
          // Still counted as open, so that its later disappearance is reported as flat.
          if (lastOpen.contains(symbol)) curOpen.insert(symbol);
          continue;
        }
        curSeen.insert(symbol);
        if (p->Size > 0) {
          curOpen.insert(symbol);
        } else {
          // Flat ends the fee count: the next position on this symbol starts from 0.
          ledger[symbol] = 0;
        }
        p->Fee = ledger.contains(symbol) ? ledger[symbol] : 0;
        applyFunding(*p, clock().wallMs());
        state[symbol] = *p;
        d.positions[symbol] = orders::signedQty(p->Side, p->Size);
        publishOnePosition(stop, cfg, snapshot, symbol, *p, d.send);
      }
      for (const auto& symbol : lastOpen) {
        // With A and B open before and only A in this state, B gets the flat report.
        if (curSeen.contains(symbol)) continue;
        ledger[symbol] = 0;
        publishFlatPosition(stop, cfg, symbol, snapshot, d.send);
        PositionPayload flat;
        flat.Symbol = symbol;
        flat.Side = "flat";
        state[symbol] = flat;
        d.positions[symbol] = 0;
      }
      lastOpen = std::move(curOpen);
    } else if (auto fd = d.feeCh.tryPop()) {
      double& total = ledger[fd->symbol];
      total += fd->delta;
      if (auto it = state.find(fd->symbol); it != state.end()) {
        it->second.Fee = total;
        const auto snapshot = d.routes.snapshot();
        publishOnePosition(stop, cfg, snapshot, fd->symbol, it->second, d.send);
      }
      publish(false);
    } else if (auto sp = d.spotCh.tryPop()) {
      spotUSDC = spotUSDCFromState(*sp);
      publish(false);
    } else {
      // Nothing is taken from a queue here: whichever wakes the loop, the checks above run again
      // in their order.
      co_await (d.positionCh.waitNotEmpty() || d.feeCh.waitNotEmpty() || d.spotCh.waitNotEmpty() ||
                clock().sleepUntil(stop, std::min(liveAt, durableAt)));
    }
  }
}

}  // namespace hl::positions
