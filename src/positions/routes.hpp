#pragma once
// Each account's routes: seeded from the hub's route list at start, then kept current
// from the hub's "changes" envelopes by the routes manager, which also starts the fee
// ledger seed of every symbol a new route brings.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/queue.hpp"
#include "hub/conn.hpp"
#include "net/http.hpp"
#include "orders/manager.hpp"

namespace hl::positions {

inline constexpr auto kInitialRouteSeed = std::chrono::seconds(3);
inline constexpr auto kManagerRouteSeed = std::chrono::seconds(10);  // each try
inline constexpr auto kSeedRetryBase = std::chrono::milliseconds(1000);
inline constexpr auto kSeedRetryCap = std::chrono::milliseconds(30000);
inline constexpr auto kFeeSeedLimit = std::chrono::seconds(5);
inline constexpr auto kReconcileLimit = std::chrono::seconds(10);

// One account's routes by route id. Owned by the event loop; snapshot hands out copies.
class routeSet {
 public:
  void set(const hub::RouteConfig& r) { routes_[r.RouteID] = r; }
  void erase(const std::string& routeID) { routes_.erase(routeID); }
  std::vector<hub::RouteConfig> snapshot() const;

 private:
  std::map<std::string, hub::RouteConfig> routes_;
};

// The per-account tables that start-up builds and the routes manager reads, keyed by
// the account id exactly as configured.
struct AccountTables {
  std::map<std::string, routeSet*> accountRouteSets;
  std::map<std::string, Queue<orders::feeDelta>*> accountFeeChs;
  std::map<std::string, std::string> accountWallets;
  std::map<std::string, std::set<std::string>> seededSymbols;
  std::map<std::string, orders::orderManager*> managers;
};

// The coin of the first configured symbol entry with this hub symbol; empty when none.
std::string coinForSymbol(const config::Config& cfg, const std::string& symbol);
std::optional<hub::RouteConfig> firstRouteForSymbol(const std::vector<hub::RouteConfig>& routes,
                                                    const std::string& symbol);

// Fetches the hub's route list and files every route of this venue under its account.
awaitable<Result<void>> seedRoutes(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                   const std::map<std::string, routeSet*>& accountRouteSets);

// What the fee ledger seed of one (account, symbol) needs besides the route.
struct FeeSeedContext {
  net::HttpClient& http;
  const config::Config& cfg;
  int64_t processStartNs;  // stored reports from this time on already reached the ledger live
  // Starts a seed task beside the routes manager; a plain co_spawn when empty.
  std::function<void(awaitable<void>)> spawn;
};

// The routes manager, for the whole service, until the stop signal.
awaitable<void> runRoutesManager(StopSignal& stop, FeeSeedContext seed, AccountTables& tables,
                                 hub::EnvelopeQueue& changes);

// Reconciles the order topics of one account's routes, one after another, each under
// its own deadline; a topic the manager already reconciled is skipped.
awaitable<void> reconcileRoutes(StopSignal& stop, orders::orderManager& mgr, std::vector<hub::RouteConfig> routes);

// Start-up's fee ledger seed of every (account, symbol) of the route sets, one after
// another; the deltas wait for room on the fee queues.
awaitable<void> seedFeeLedgersAtStart(StopSignal& stop, FeeSeedContext seed, AccountTables& tables);

}  // namespace hl::positions
