#include "positions/fees.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

#include "core/json.hpp"
#include "hub/api.hpp"
#include "venue/info.hpp"

namespace hl::positions {
namespace {

constexpr double kFlat = 1e-9;

struct step {
  std::string orderID;
  double fee = 0;
  double filledQty = 0;
  std::string side;
  bool beforeCutoff = true;
};

// Cumulative values only ever grow: a report that carries less than an earlier one of
// the same order (a command on the base topic carries no fill and no fee) adds nothing.
struct Highs {
  std::map<std::string, double> fee, filled;
  static double rise(std::map<std::string, double>& highs, const std::string& id, double v) {
    double& high = highs[id];
    double up = v > high ? v - high : 0;
    high = std::max(high, v);
    return up;
  }
};

}  // namespace

double reconstructFeeLedger(std::vector<hub::Envelope> envs, double positionSize, int64_t cutoffNs) {
  std::stable_sort(envs.begin(), envs.end(), [](const hub::Envelope& a, const hub::Envelope& b) {
    return a.TS != b.TS ? a.TS < b.TS : a.ID < b.ID;
  });
  std::vector<step> steps;
  for (const auto& e : envs) {
    hub::OrderPayload p;
    if (!json::decode(e.Payload.text, p) || p.OrderID.empty()) continue;
    steps.push_back({p.OrderID, p.Fee, p.FilledQty, p.Side, e.TS < cutoffNs});
  }
  auto signedFill = [](Highs& h, const step& s) {
    double fill = Highs::rise(h.filled, s.orderID, s.filledQty);
    return s.side == "sell" ? -fill : fill;
  };
  Highs first;
  double total = 0;
  for (const auto& s : steps) total += signedFill(first, s);

  Highs second;
  double net = positionSize - total;  // the position before the first step
  double fees = 0;
  for (const auto& s : steps) {
    // Fees from the cut-off on are counted live; the position follows every step.
    double feePart = Highs::rise(second.fee, s.orderID, s.fee);
    net += signedFill(second, s);
    fees = std::fabs(net) < kFlat ? 0 : fees + (s.beforeCutoff ? feePart : 0);
  }
  return fees;
}

awaitable<Result<double>> seedFeeLedgerForSymbol(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                                 const hub::RouteConfig& route, const std::string& wallet,
                                                 const std::string& coin, int64_t cutoffNs) {
  auto size = co_await venue::fetchSignedPositionSize(http, ctx, cfg.HLRestURL, wallet, coin);
  if (!size) co_return std::unexpected(size.error());
  if (std::fabs(*size) < kFlat) co_return 0.0;
  std::vector<hub::Envelope> all;
  for (std::string_view suffix : kOrderReplaySuffixes) {
    const std::string topic = route.Topics.Order + std::string(suffix);
    auto envs = co_await hub::replayTopic(http, ctx, cfg.CorvaneWSURL, cfg.CorvaneAPIKey, topic, kFeeReplayLimit);
    if (!envs) co_return std::unexpected(envs.error());
    std::move(envs->begin(), envs->end(), std::back_inserter(all));
  }
  co_return reconstructFeeLedger(std::move(all), *size, cutoffNs);
}

}  // namespace hl::positions
