/*
 * Keeps each account's set of routes in step with the hub and starts the work a new route brings.
 * Routes come in through seedRoutes and through the change queue; ownerOf picks the account's set
 * in both cases. For a symbol new to an account, the fee total is rebuilt from the hub's stored
 * reports and put on the account's fee queue, where the position publisher adds it to its ledger.
 * Since that queue carries additions, seededSymbols must let each account and symbol through once;
 * a second seed would count the fees twice.
 */
#include "positions/routes.hpp"

#include "core/backoff.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "hub/api.hpp"
#include "positions/fees.hpp"

namespace hl::positions {
namespace {

// The route's account, when the route is this venue's and the account is configured.
routeSet* ownerOf(const config::Config& cfg, const std::map<std::string, routeSet*>& sets,
                  const hub::RouteConfig& r) {
  if (r.Venue != cfg.Venue) return nullptr;
  auto it = sets.find(r.AccountID);
  return it == sets.end() ? nullptr : it->second;
}

}  // namespace

// Returns copies, so a caller can suspend or send while routes are added or removed.
std::vector<hub::RouteConfig> routeSet::snapshot() const {
  std::vector<hub::RouteConfig> out;
  out.reserve(routes_.size());
  for (const auto& [id, r] : routes_) out.push_back(r);
  return out;
}

std::string coinForSymbol(const config::Config& cfg, const std::string& symbol) {
  for (const auto& s : cfg.Symbols)
    if (s.Symbol == symbol) return s.Coin;
  return {};
}

std::optional<hub::RouteConfig> firstRouteForSymbol(const std::vector<hub::RouteConfig>& routes,
                                                    const std::string& symbol) {
  // Several routes may share a symbol; the first in the given order wins.
  for (const auto& r : routes)
    if (r.Symbol == symbol) return r;
  return std::nullopt;
}

awaitable<Result<void>> seedRoutes(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                   const std::map<std::string, routeSet*>& accountRouteSets) {
  // Nothing is stored until the whole list has arrived, so a failed call leaves the sets as they
  // were and can be repeated.
  auto routes = co_await hub::fetchRoutes(http, ctx, cfg.CorvaneWSURL, cfg.CorvaneAPIKey);
  if (!routes) co_return std::unexpected(routes.error());
  for (const auto& r : *routes) {
    if (auto* set = ownerOf(cfg, accountRouteSets, r)) {
      set->set(r);
      logf("positions: seeded route %s → account %s", r.RouteID, r.AccountID);
    }
  }
  co_return Result<void>{};
}

namespace {

// One fee ledger seed of an (account, symbol) whose symbol is already marked: the
// rebuilt total goes on the account's fee queue. prefix names the call site's log lines.
awaitable<void> seedOne(StopSignal& stop, FeeSeedContext seed, hub::RouteConfig route, std::string wallet,
                        std::string coin, Queue<orders::feeDelta>& feeCh, std::string_view prefix) {
  // One deadline covers the size query and the topic replays together.
  Ctx limited = background(stop).withTimeout(kFeeSeedLimit);
  // The process start is the cut-off: reports stored from then on add no fees here, because those
  // fees are counted live.
  auto total = co_await seedFeeLedgerForSymbol(seed.http, limited, seed.cfg, route, wallet, coin, seed.processStartNs);
  if (!total) {
    logf("%sfee ledger seed for account=%s symbol=%s: %v", prefix, route.AccountID, route.Symbol, total.error());
    co_return;
  }
  // Sent as an addition rather than a value to set: with 3 rebuilt and 0.5 counted live, the
  // ledger reaches 3.5 whichever arrives first.
  orders::feeDelta delta{route.Symbol, *total};
  co_await sendOrStop(feeCh, stop, std::move(delta));
}

// The coin of a route's symbol, or the call site's unknown-coin line.
std::string coinOrLog(const config::Config& cfg, const std::string& account, const std::string& symbol,
                      std::string_view prefix) {
  std::string coin = coinForSymbol(cfg, symbol);
  if (coin.empty()) logf("%sfee ledger seed for account=%s symbol=%s: unknown coin", prefix, account, symbol);
  return coin;
}

}  // namespace

awaitable<void> reconcileRoutes(StopSignal& stop, orders::orderManager& mgr, std::vector<hub::RouteConfig> routes) {
  for (const auto& route : routes) {
    // A fresh deadline per route, so a slow one does not use up the time of those after it.
    const Ctx limit = background(stop).withTimeout(kReconcileLimit);
    co_await mgr.reconcileOpenOrders(limit, route);
  }
}

awaitable<void> seedFeeLedgersAtStart(StopSignal& stop, FeeSeedContext seed, AccountTables& tables) {
  constexpr std::string_view kPrefix = "hyperliquid: ";
  for (const auto& [account, set] : tables.accountRouteSets) {
    auto fee = tables.accountFeeChs.find(account);
    if (fee == tables.accountFeeChs.end()) continue;
    const std::string wallet = tables.accountWallets[account];
    auto& seeded = tables.seededSymbols[account];
    // Marks are dropped here, so this has to run before the routes manager marks symbols; clearing
    // later would let a symbol be seeded twice.
    seeded.clear();
    const auto snapshot = set->snapshot();
    for (const auto& route : snapshot) {
      // insert reports false for a symbol already marked, so a second route of the same symbol
      // adds nothing.
      if (!seeded.insert(route.Symbol).second) continue;
      std::string coin = coinOrLog(seed.cfg, account, route.Symbol, kPrefix);
      if (coin.empty()) continue;
      co_await seedOne(stop, seed, route, wallet, std::move(coin), *fee->second, kPrefix);
    }
  }
}

namespace {

using Spawn = std::function<void(awaitable<void>)>;

// The routes manager's seed, each try under its own deadline, again after a back-off
// until one succeeds; then the routes start-up did not see (its own seed failed or came
// short) get what start-up gives routes: their order topic reconciled and their
// symbols' fee ledgers seeded, once.
awaitable<void> seedUntilDone(StopSignal& stop, FeeSeedContext seed, AccountTables& tables, Spawn spawn) {
  constexpr std::string_view kPrefix = "positions: ";
  const config::Config& cfg = seed.cfg;
  Backoff backoff(kSeedRetryBase.count(), kSeedRetryCap.count());
  for (;;) {
    const Ctx limited = background(stop).withTimeout(kManagerRouteSeed);
    auto r = co_await seedRoutes(seed.http, limited, cfg, tables.accountRouteSets);
    // Checked before the result, so a stop is not logged as a failed seed.
    if (stop.stopped()) co_return;
    if (r) break;
    logf("positions: seed failed: %v — trying again in %dms", r.error(), backoff.current());
    if (!co_await backoff.wait(stop)) co_return;
  }
  for (const auto& [account, set] : tables.accountRouteSets) {
    const auto routes = set->snapshot();
    // reconcileRoutes takes its vector by value: the task may run on after this loop's copy is
    // gone.
    if (auto m = tables.managers.find(account); m != tables.managers.end() && !routes.empty())
      spawn(reconcileRoutes(stop, *m->second, routes));
    auto fee = tables.accountFeeChs.find(account);
    if (fee == tables.accountFeeChs.end()) continue;
    const std::string wallet = tables.accountWallets[account];
    for (const auto& route : routes) {
      // Marks made at start-up or by a change in the meantime count too, so only symbols still
      // unmarked get a task.
      if (!tables.seededSymbols[account].insert(route.Symbol).second) continue;
      std::string coin = coinOrLog(cfg, account, route.Symbol, kPrefix);
      if (!coin.empty()) spawn(seedOne(stop, seed, route, wallet, std::move(coin), *fee->second, kPrefix));
    }
  }
}

}  // namespace

awaitable<void> runRoutesManager(StopSignal& stop, FeeSeedContext seed, AccountTables& tables,
                                 hub::EnvelopeQueue& changes) {
  constexpr std::string_view kPrefix = "positions: ";
  const config::Config& cfg = seed.cfg;
  auto ex = co_await asio::this_coro::executor;
  // Captures the spawner and executor by value, since seedUntilDone keeps its own copy across
  // suspensions. Without a given spawner the task runs detached on this coroutine's executor, so
  // stop and tables must outlive it.
  const Spawn spawn = [fn = seed.spawn, ex](awaitable<void> task) {
    if (fn) {
      fn(std::move(task));
    } else {
      asio::co_spawn(ex, std::move(task), asio::detached);
    }
  };
  // Seeded beside the loop that reads changes, so a hub API that is down for a while
  // holds nothing up; tried again until it succeeds.
  spawn(seedUntilDone(stop, seed, tables, spawn));

  while (auto env = co_await receiveOrStop(changes, stop)) {
    hub::ChangesPayload change;
    hub::RouteConfig route;
    // The route is JSON nested inside the change's own payload; if either does not read, the
    // change is skipped.
    if (!json::decode(env->Payload.text, change) || !json::decode(change.Data.text, route)) continue;
    routeSet* set = ownerOf(cfg, tables.accountRouteSets, route);
    if (!set) continue;
    if (change.Deleted) {
      // The symbol's mark is kept, so the route coming back does not add the same fees again.
      set->erase(route.RouteID);
      logf("positions: route %s removed (account %s)", route.RouteID, route.AccountID);
      continue;
    }
    set->set(route);
    logf("positions: route %s added/updated (account %s)", route.RouteID, route.AccountID);

    // An update that brings no new symbol for the account ends here.
    if (!tables.seededSymbols[route.AccountID].insert(route.Symbol).second) continue;
    auto fee = tables.accountFeeChs.find(route.AccountID);
    if (fee == tables.accountFeeChs.end()) continue;
    std::string wallet;
    if (auto w = tables.accountWallets.find(route.AccountID); w != tables.accountWallets.end()) wallet = w->second;
    std::string coin = coinOrLog(cfg, route.AccountID, route.Symbol, kPrefix);
    if (coin.empty()) continue;
    spawn(seedOne(stop, seed, route, std::move(wallet), std::move(coin), *fee->second, kPrefix));
  }
}

}  // namespace hl::positions
