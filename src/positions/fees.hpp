#pragma once
// The fee ledger's rebuild: the fees paid on a symbol since its position was last flat,
// from the order reports the hub has stored.

#include <limits>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "hub/wire.hpp"
#include "net/http.hpp"

namespace hl::positions {

inline constexpr std::string_view kOrderReplaySuffixes[] = {"", ".relaying", ".open", ".filled", ".cancelled",
                                                            ".exception"};
inline constexpr int64_t kFeeReplayLimit = 500;

// The fee total of the replayed reports, given the venue's signed position size now.
// Every report moves the position; only those stored before cutoffNs (nanoseconds since
// the Unix epoch) add fees: later fills are counted live.
double reconstructFeeLedger(std::vector<hub::Envelope> envs, double positionSize,
                            int64_t cutoffNs = std::numeric_limits<int64_t>::max());

// Replays the route's order topics and rebuilds the total as of cutoffNs.
awaitable<Result<double>> seedFeeLedgerForSymbol(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                                 const hub::RouteConfig& route, const std::string& wallet,
                                                 const std::string& coin, int64_t cutoffNs);

}  // namespace hl::positions
