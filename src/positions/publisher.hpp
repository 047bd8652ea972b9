#pragma once
// One position publisher per account: the venue's clearinghouse state becomes one
// position report per hub symbol and route, the fee ledger is kept here, every
// position is republished each second with a fresh funding estimate, and every
// account report is driven from here.

#include <map>
#include <string>
#include <vector>

#include "positions/account.hpp"

namespace hl::positions {

inline constexpr auto kLiveResync = std::chrono::seconds(1);
inline constexpr auto kDurableWrite = std::chrono::seconds(60);
inline constexpr auto kDurableAtLeastEvery = std::chrono::seconds(900);

struct PublisherDeps {
  const config::Config& cfg;
  config::AccountConfig account;
  std::string wallet;
  routeSet& routes;
  Queue<venue::WsWebData2>& positionCh;
  Queue<venue::WsSpotState>& spotCh;
  Queue<orders::feeDelta>& feeCh;
  hub::Outbound& send;
  std::map<std::string, double>& positions;  // the order manager's signed sizes
};

awaitable<void> runPositionPublisher(StopSignal& stop, PublisherDeps d);

// One report per route of the symbol, each with the route's taker fee.
void publishOnePosition(StopSignal& stop, const config::Config& cfg, const std::vector<hub::RouteConfig>& routes,
                        const std::string& symbol, const PositionPayload& p, hub::Outbound& send);
void republishPositionState(StopSignal& stop, const config::Config& cfg, const routeSet& routes,
                            std::map<std::string, PositionPayload>& state, hub::Outbound& send);
void publishFlatPosition(StopSignal& stop, const config::Config& cfg, const std::string& symbol,
                         const std::vector<hub::RouteConfig>& routes, hub::Outbound& send);

}  // namespace hl::positions
