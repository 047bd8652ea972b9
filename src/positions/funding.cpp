/*
 * Keeps the funding rates shared across the process and estimates a position's next hourly payment
 * from them.
 */
#include "positions/funding.hpp"

namespace hl::positions {

fundingStore& processFundingStore() {
  static fundingStore store;
  return store;
}

int64_t nextHourlyFunding(int64_t nowMs) {
  constexpr int64_t kHourMs = 3600 * 1000;
  // Floor division: the Unix epoch lies on the UTC hour grid.
  int64_t hour = nowMs / kHourMs - (nowMs % kHourMs < 0 ? 1 : 0);
  // A time exactly on the hour gives the following one: 3600000 yields 7200000.
  return (hour + 1) * kHourMs;
}

double fundingAmount(const std::string& side, double size, double price, double rate) {
  if (side == "flat") return 0;
  const double signedSize = side == "short" ? -size : size;
  // Negative means the position pays: long 2 at price 100 and rate 0.0001 gives -0.02, short 2
  // gives 0.02.
  return (price * (-signedSize)) * rate;
}

void applyFunding(PositionPayload& p, int64_t nowMs, const fundingStore& store) {
  if (p.Side == "flat" || p.Size == 0) return;
  auto it = store.find(p.Symbol);
  if (it == store.end()) return;
  // Without an oracle price the position's mark price stands in.
  const double price = it->second.oracle > 0 ? it->second.oracle : p.MarkPrice;
  p.FundingRate = it->second.rate;
  p.NextFundingTime = nextHourlyFunding(nowMs);
  p.NextFundingAmount = fundingAmount(p.Side, p.Size, price, it->second.rate);
}

}  // namespace hl::positions
