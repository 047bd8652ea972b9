#pragma once
// The account report: equity, balances, margin, unrealized profit and loss, open
// positions and fees of one account.

#include <map>
#include <string>

#include "config/config.hpp"
#include "hub/conn.hpp"
#include "positions/payloads.hpp"
#include "positions/routes.hpp"
#include "venue/records.hpp"

namespace hl::positions {

// The account's id, or "account-1" when it is empty.
std::string resolvedAccountID(const config::AccountConfig& ac);
// The total of the first "USDC" balance; 0 when none or not a number.
double spotUSDCFromState(const venue::WsSpotState& s);
// A position of the clearinghouse state as reported; none when its size is not a number.
std::optional<PositionPayload> buildPositionPayload(const std::string& symbol, const venue::WsPositionData& pos);

using feeLedger = std::map<std::string, double>;

AccountPayload buildAccountPayload(const config::Config& cfg, const config::AccountConfig& ac,
                                   const std::string& wallet, const venue::WsWebData2& state, double spotUSDC,
                                   const feeLedger& ledger, const routeSet* routes);
void publishAccount(StopSignal& stop, const config::Config& cfg, const config::AccountConfig& ac,
                    const std::string& wallet, const venue::WsWebData2& state, double spotUSDC, const feeLedger& ledger,
                    const routeSet* routes, bool durable, hub::Outbound& send);

}  // namespace hl::positions
