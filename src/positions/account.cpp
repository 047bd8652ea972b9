/*
 * Turns the venue's clearinghouse state, the spot USDC total and the fee ledger into one account
 * report and hands it to the outbound side. publishAccount calls buildAccountPayload, which calls
 * buildPositionPayload for the positions whose coin has a configured symbol. Venue numbers arrive
 * as decimal text; one that does not read counts as 0, except a position's size, which drops the
 * position. Nothing is kept between calls.
 */
#include "positions/account.hpp"

#include <cmath>

#include "core/format.hpp"
#include "core/json.hpp"

namespace hl::positions {

std::string resolvedAccountID(const config::AccountConfig& ac) {
  return ac.AccountID.empty() ? "account-1" : ac.AccountID;
}

double spotUSDCFromState(const venue::WsSpotState& s) {
  for (const auto& b : s.Balances)
    if (b.Coin == "USDC") return parseDecimal(b.Total).value_or(0);
  return 0;
}

std::optional<PositionPayload> buildPositionPayload(const std::string& symbol, const venue::WsPositionData& pos) {
  auto szi = parseDecimal(pos.Szi);
  // Only the size is indispensable: side, magnitude and mark price all depend on it, and a 0 here
  // would pass for a closed position.
  if (!szi) return std::nullopt;
  auto num = [](const std::string& s) { return parseDecimal(s).value_or(0); };
  PositionPayload p;
  p.Symbol = symbol;
  p.Side = *szi < 0 ? "short" : *szi == 0 ? "flat" : "long";
  p.Size = std::fabs(*szi);
  p.EntryPrice = num(pos.EntryPx);
  p.UnrealizedPnL = num(pos.UnrealizedPnl);
  p.Margin = num(pos.MarginUsed);
  p.Funding = num(pos.CumFunding.SinceOpen);
  if (pos.LiquidationPx) p.LiqPrice = num(*pos.LiquidationPx);
  // The mark price is derived from the position's value: a value of 5000 at size -2.5 gives short,
  // 2.5 and 5000 / 2.5 = 2000. With size 0 or an unreadable value it stays 0.
  if (auto value = parseDecimal(pos.PositionValue); value && p.Size != 0) p.MarkPrice = *value / p.Size;
  return p;
}

AccountPayload buildAccountPayload(const config::Config& cfg, const config::AccountConfig& ac,
                                   const std::string& wallet, const venue::WsWebData2& state, double spotUSDC,
                                   const feeLedger& ledger, const routeSet* routes) {
  auto num = [](const std::string& s) { return parseDecimal(s).value_or(0); };
  AccountPayload a;
  a.AccountID = resolvedAccountID(ac);
  a.Venue = cfg.Venue;
  a.Wallet = wallet;
  a.SlippagePct = cfg.SlippagePct;
  a.Balance = spotUSDC;
  a.Equity = num(state.MarginSummary.AccountValue) + spotUSDC;
  a.AvailableBalance = num(state.Withdrawable) + spotUSDC;
  a.MarginUsed = num(state.MarginSummary.TotalMarginUsed);
  // Null routes are allowed and give an empty snapshot, so FeePercent then stays 0.
  const auto snapshot = routes ? routes->snapshot() : std::vector<hub::RouteConfig>{};
  std::map<std::string, std::string> coinToSymbol;
  for (const auto& s : cfg.Symbols) coinToSymbol[s.Coin] = s.Symbol;
  for (const auto& ap : state.AssetPositions) {
    // Summed before the symbol lookup, so coins without a configured symbol count here, while
    // Positions and TotalFee leave them out.
    if (auto pnl = parseDecimal(ap.Position.UnrealizedPnl)) a.UnrealizedPnL += *pnl;
    auto sym = coinToSymbol.find(ap.Position.Coin);
    if (sym == coinToSymbol.end()) continue;
    auto p = buildPositionPayload(sym->second, ap.Position);
    if (!p || p->Side == "flat") continue;
    if (auto fee = ledger.find(sym->second); fee != ledger.end()) p->Fee = fee->second;
    if (auto r = firstRouteForSymbol(snapshot, sym->second)) p->FeePercent = r->TakerFeePercent;
    a.TotalFee += p->Fee;
    a.Positions.push_back(std::move(*p));
  }
  return a;
}

void publishAccount(StopSignal& stop, const config::Config& cfg, const config::AccountConfig& ac,
                    const std::string& wallet, const venue::WsWebData2& state, double spotUSDC, const feeLedger& ledger,
                    const routeSet* routes, bool durable, hub::Outbound& send) {
  // Built first because the topic below takes the account id from the payload: an account with no
  // id gets the same fallback in both.
  auto payload = buildAccountPayload(cfg, ac, wallet, state, spotUSDC, ledger, routes);
  auto text = json::encode(payload);
  auto env = hub::newEnvelope(cfg, "account", "account." + cfg.Venue + "." + payload.AccountID,
                              RawJson{text ? std::move(*text) : std::string()});
  if (durable) {
    env.Durable = true;
    env.TTL = cfg.AccountTTLSeconds;
  }
  hub::sendStateEnv(stop, send, std::move(env));
}

}  // namespace hl::positions
