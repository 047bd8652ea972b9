/*
 * Holds the data of the position and account reports and maps each member to its wire key. The
 * account, funding and publisher code fills the values in, and the Record specialisations name
 * them for encoding. A 0 can also mean not known, since the defaults are 0 and unreadable venue
 * numbers become 0 too. A new member needs an entry in its Record as well, or it does not reach
 * the wire.
 */
#pragma once
// The position and account reports' payloads.

#include <cstdint>
#include <string>
#include <vector>

#include "core/fields.hpp"

namespace hl::positions {

struct PositionPayload {
  std::string Symbol;
  // "long", "short" or "flat"; Size carries no sign, so the direction is found only here.
  std::string Side;
  double Size = 0;
  double EntryPrice = 0;
  double MarkPrice = 0;
  double LiqPrice = 0;
  double UnrealizedPnL = 0;
  double Margin = 0;
  double Funding = 0;
  double Fee = 0;
  // Differs by route, so the publisher sets it again on each route's copy before sending.
  double FeePercent = 0;
  double FundingRate = 0;
  int64_t NextFundingTime = 0;
  double NextFundingAmount = 0;
};

struct AccountPayload {
  std::string AccountID;
  std::string Venue;
  std::string Wallet;
  double SlippagePct = 0;
  double Equity = 0;
  double Balance = 0;
  double MarginUsed = 0;
  double AvailableBalance = 0;
  // Includes coins with no configured symbol, so it can differ from the sum over Positions.
  double UnrealizedPnL = 0;
  std::vector<PositionPayload> Positions;
  double TotalFee = 0;
};

}  // namespace hl::positions

namespace hl {
// Symbol, side and size are listed without kOmitEmpty: a flat report has size 0 and must still say
// so.
template <>
struct Record<positions::PositionPayload> {
  using T = positions::PositionPayload;
  static constexpr auto fields = std::make_tuple(
      field("symbol", &T::Symbol), field("side", &T::Side), field("size", &T::Size),
      field("entry_price", &T::EntryPrice, kOmitEmpty), field("mark_price", &T::MarkPrice, kOmitEmpty),
      field("liq_price", &T::LiqPrice, kOmitEmpty), field("unrealized_pnl", &T::UnrealizedPnL, kOmitEmpty),
      field("margin", &T::Margin, kOmitEmpty), field("funding", &T::Funding, kOmitEmpty),
      field("fee", &T::Fee, kOmitEmpty), field("fee_percent", &T::FeePercent, kOmitEmpty),
      field("funding_rate", &T::FundingRate, kOmitEmpty), field("next_funding_time", &T::NextFundingTime, kOmitEmpty),
      field("next_funding_amount", &T::NextFundingAmount, kOmitEmpty));
};
template <>
struct Record<positions::AccountPayload> {
  using T = positions::AccountPayload;
  static constexpr auto fields = std::make_tuple(
      field("account_id", &T::AccountID), field("venue", &T::Venue), field("wallet", &T::Wallet, kOmitEmpty),
      field("slippage_pct", &T::SlippagePct, kOmitEmpty), field("equity", &T::Equity, kOmitEmpty),
      field("balance", &T::Balance, kOmitEmpty), field("margin_used", &T::MarginUsed, kOmitEmpty),
      field("available_balance", &T::AvailableBalance, kOmitEmpty),
      field("unrealized_pnl", &T::UnrealizedPnL, kOmitEmpty), field("positions", &T::Positions, kOmitEmpty),
      field("total_fee", &T::TotalFee, kOmitEmpty));
};
}  // namespace hl
