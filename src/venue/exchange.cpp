/*
 * Builds place, modify and cancel actions, signs and posts them, and turns the exchange's answers
 * into results. placeOrder, modifyOrder and cancelOrder each fill an action with a single entry
 * and hand it to signAndPost, which takes a nonce, signs, encodes and posts. The answer goes to
 * the matching reader, which checks the outer status first and the entry's own status second. The
 * readers keep a refusal apart from an unknown outcome, where the exchange may have acted although
 * no readable confirmation came back. The nonce counter is shared by all accounts and relies on
 * the single event-loop thread.
 */
#include "venue/exchange.hpp"

#include <charconv>
#include <cmath>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/json.hpp"

namespace hl::venue {
namespace {

struct RestingStatus {
  int64_t Oid = 0;
  std::optional<std::string> Cloid;
};
struct FilledStatus {
  std::string TotalSz;
  std::string AvgPx;
  int64_t Oid = 0;
};
// What became of one order placed or modified. The readers test Error first, so a refusal wins
// over the other members, and an entry with none of them set is an unknown outcome, not a success.
struct OrderStatusEntry {
  std::optional<RestingStatus> Resting;
  std::optional<FilledStatus> Filled;
  std::optional<std::string> Error;
};
struct StatusesData {
  std::vector<OrderStatusEntry> Statuses;
};
struct ResponseBody {
  std::string Type;
  StatusesData Data;
};
struct ExchangeResponse {
  std::string Status;
  // Left as raw text so that Status can be judged before any shape is assumed; placements and
  // modifications then decode it as ResponseBody, cancels as CancelBody.
  RawJson Response;
};
// A cancel's statuses are "success" or {"error": text}, so they are read as free-form values.
struct CancelStatuses {
  std::vector<JsonValue> Statuses;
};
struct CancelBody {
  CancelStatuses Data;
};

// An unreadable fill price or size becomes 0 instead of failing the answer, so the order id beside
// it still reaches the caller.
double parseOrZero(const std::string& s) { return parseDecimal(s).value_or(0); }

}  // namespace
}  // namespace hl::venue

namespace hl {
// These specialisations must stand in the namespace of the primary template and ahead of the
// readers below, whose decode calls need them.
template <>
struct Record<venue::RestingStatus> {
  using T = venue::RestingStatus;
  static constexpr auto fields = std::make_tuple(field("oid", &T::Oid), field("cloid", &T::Cloid));
};
template <>
struct Record<venue::FilledStatus> {
  using T = venue::FilledStatus;
  static constexpr auto fields =
      std::make_tuple(field("totalSz", &T::TotalSz), field("avgPx", &T::AvgPx), field("oid", &T::Oid));
};
template <>
struct Record<venue::OrderStatusEntry> {
  using T = venue::OrderStatusEntry;
  static constexpr auto fields =
      std::make_tuple(field("resting", &T::Resting), field("filled", &T::Filled), field("error", &T::Error));
};
template <>
struct Record<venue::StatusesData> {
  static constexpr auto fields = std::make_tuple(field("statuses", &venue::StatusesData::Statuses));
};
template <>
struct Record<venue::CancelStatuses> {
  static constexpr auto fields = std::make_tuple(field("statuses", &venue::CancelStatuses::Statuses));
};
template <>
struct Record<venue::CancelBody> {
  static constexpr auto fields = std::make_tuple(field("data", &venue::CancelBody::Data));
};
template <>
struct Record<venue::ResponseBody> {
  using T = venue::ResponseBody;
  static constexpr auto fields = std::make_tuple(field("type", &T::Type), field("data", &T::Data));
};
template <>
struct Record<venue::ExchangeResponse> {
  using T = venue::ExchangeResponse;
  static constexpr auto fields = std::make_tuple(field("status", &T::Status), field("response", &T::Response));
};
}  // namespace hl

namespace hl::venue {

int64_t nextNonce() {
  // One event-loop thread: a plain counter is enough to keep nonces unique.
  static int64_t globalNonce = 0;
  int64_t now = clock().wallMs();
  // After a nonce of 1000, a clock at 1000 gives 1001, and a clock set back to 990 then gives
  // 1002; a clock at 1500 jumps straight to 1500.
  globalNonce = now > globalNonce ? now : globalNonce + 1;
  return globalNonce;
}

// Writes eight fixed decimals, then strips trailing zeros and a bare point: 1500.00000000 becomes
// 1500. For finite input the point is there at first, so stripping cannot reach the zeros of the
// whole part. The buffer holds even the largest double, which has 309 whole digits.
std::string floatToWire(double x) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 8);
  std::string s(buf, r.ptr);
  // A tiny negative such as -0.000000001 rounds to this text and would otherwise be sent as -0.
  if (s == "-0.00000000") s = "0.00000000";
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Scales x so that n digits stand before the point, rounds, and scales back. For n = 5 and x =
// 123456.7, mag is 5 and factor 0.1, so 12345.67 rounds to 12346 and returns as 123460. Zero
// leaves early because its logarithm is not finite.
double roundSigFigs(int n, double x) {
  if (x == 0) return 0;
  double mag = std::floor(std::log(std::fabs(x)) * 0.4342944819032518);
  double factor = std::pow(10.0, static_cast<double>(n - 1) - mag);
  return std::copysign(std::round(std::fabs(x) * factor) / factor, x);
}

// Both limits apply in turn: 0.0000123456 is first rounded to 0.000012346, and the eight decimals
// then leave 0.00001235.
std::string priceToWire(double price) { return floatToWire(roundSigFigs(5, price)); }
std::string sizeToWire(double size) { return floatToWire(size); }

namespace {


// Signs the action with a fresh nonce and posts it; the answer's body.
template <class Action>
awaitable<Result<std::string>> signAndPost(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                           const Signer& signer, const Action& action, Call call) {
  // The signature covers this nonce and the request repeats it, so both must use the one value. A
  // failure further down does not give the nonce back; the next call simply takes a higher one.
  int64_t nonce = nextNonce();
  auto sig = signL1Action(*signer.key, action, signer.vaultAddress, nonce, std::nullopt,
                          isMainnetRestURL(cfg.HLRestURL));
  if (!sig) co_return failWrap("sign", sig.error());
  // The request only points at the action, which stays alive in the caller's suspended coroutine;
  // it is encoded before the post begins.
  ExchangeRequest<Action> req{&action, nonce, *sig, signer.vaultAddress};
  auto body = json::encode(req);
  if (!body) co_return failWrap("post", body.error());
  auto res = co_await hlPost(http, ctx, cfg.HLRestURL + "/exchange", std::move(*body), call);
  if (!res) co_return failWrap("post", res.error());
  co_return std::move(*res);
}

// The price comes in as finished text because callers derive it differently, while the size is
// formatted here for all of them.
OrderWire wireOf(int64_t asset, bool isBuy, std::string px, double size, bool reduceOnly, std::string tif,
                 std::optional<std::string> cloid) {
  OrderWire w;
  w.Asset = asset;
  w.IsBuy = isBuy;
  w.LimitPx = std::move(px);
  w.Size = sizeToWire(size);
  w.ReduceOnly = reduceOnly;
  w.OrderType.Limit = OrderWireTypeLimit{std::move(tif)};
  w.Cloid = std::move(cloid);
  return w;
}

}  // namespace

namespace {

// An answer that cannot be read says nothing of what the exchange did.
std::unexpected<Error> unreadable(std::string_view prefix, const Error& cause) {
  Error e = wrap(prefix, cause);
  e.outcomeUnknown = true;
  return std::unexpected(std::move(e));
}

}  // namespace

// Only the first status is read, matching the single order placeOrder sends. A filled entry with
// oid 77, avgPx "1891.4" and totalSz "0.02" gives 77, "filled", 1891.4 and 0.02; a resting one
// reports zero for both price and filled size.
Result<PlaceResult> readPlaceAnswer(std::string_view body) {
  ExchangeResponse answer;
  if (auto r = json::decode(body, answer); !r) return unreadable("parse response", r.error());
  if (answer.Status != "ok") return fail(format("exchange error: %s", body));
  ResponseBody rb;
  if (auto r = json::decode(answer.Response.text, rb); !r) return unreadable("parse response body", r.error());
  if (rb.Data.Statuses.empty()) return failUnknown("no statuses in response");
  const auto& st = rb.Data.Statuses[0];
  if (st.Error) return fail(format("order rejected: %s", *st.Error));
  if (st.Resting) return PlaceResult{st.Resting->Oid, "resting", 0, 0};
  if (st.Filled) return PlaceResult{st.Filled->Oid, "filled", parseOrZero(st.Filled->AvgPx), parseOrZero(st.Filled->TotalSz)};
  return failUnknown("unexpected empty status in response");
}

// Returns the order id found in the answer, not the one that was sent, so a caller should carry on
// with the returned id.
Result<int64_t> readModifyAnswer(std::string_view body) {
  ExchangeResponse answer;
  if (auto r = json::decode(body, answer); !r) return unreadable("parse response", r.error());
  if (answer.Status != "ok") return fail(format("modify failed: %s", body));
  ResponseBody rb;
  if (auto r = json::decode(answer.Response.text, rb); !r) return unreadable("parse batchModify response", r.error());
  if (rb.Data.Statuses.empty()) return failUnknown("no statuses in batchModify response");
  const auto& st = rb.Data.Statuses[0];
  if (st.Error) return fail(format("modify rejected: %s", *st.Error));
  if (st.Resting) return st.Resting->Oid;
  return failUnknown("unexpected empty resting in batchModify response");
}

Result<void> readCancelAnswer(std::string_view body) {
  ExchangeResponse answer;
  if (auto r = json::decode(body, answer); !r) return unreadable("parse response", r.error());
  if (answer.Status != "ok") return fail(format("cancel failed: %s", body));
  // "ok" covers the request; the order's own status says whether the venue cancelled
  // it. A refused cancel (already filled, say) must not end the order here.
  CancelBody cb;
  if (!answer.Response.empty() && json::decode(answer.Response.text, cb) && !cb.Data.Statuses.empty()) {
    // A "success" status is a string, not an object, so it passes by this test and the cancel
    // counts as accepted.
    if (const auto* obj = std::get_if<JsonObject>(&cb.Data.Statuses.front().v)) {
      if (auto e = obj->find("error"); e != obj->end() && e->second.str())
        return fail(format("cancel rejected: %s", *e->second.str()));
    }
  }
  return {};
}

// A nonzero price makes a limit order. A zero price makes a market order, sent as an
// immediate-or-cancel limit priced through the far side of the book: with SlippagePct 5, a buy
// against an ask of 2000 is limited to 2100, and a sell against a bid of 1990 to 1890.5.
awaitable<Result<PlaceResult>> placeOrder(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                          const Signer& signer, int64_t asset, const OrderRequest& req,
                                          const L2Book* book) {
  std::string px, tif;
  if (req.Price != 0) {
    px = priceToWire(req.Price);
    tif = req.PostOnly ? "Alo" : "Gtc";
  } else {
    // Levels holds bids at 0 and asks at 1. Both sides must be present, but only the side the
    // order trades against needs an entry.
    if (!book || book->Levels.size() < 2) co_return fail("market order requires a known L2 book");
    double slippage = cfg.SlippagePct / 100;
    double price;
    if (req.IsBuy) {
      if (book->Levels[1].empty()) co_return fail("no asks in book");
      price = (1 + slippage) * book->Levels[1][0].Px;
    } else {
      if (book->Levels[0].empty()) co_return fail("no bids in book");
      price = (1 - slippage) * book->Levels[0][0].Px;
    }
    px = priceToWire(price);
    tif = "Ioc";
  }
  OrderAction action;
  action.Orders.push_back(wireOf(asset, req.IsBuy, std::move(px), req.Size, req.ReduceOnly, std::move(tif), req.Cloid));

  auto body = co_await signAndPost(http, ctx, cfg, signer, action, Call::place);
  if (!body) co_return std::unexpected(body.error());
  co_return readPlaceAnswer(*body);
}

// Sends the complete new terms for the order, not just what changed. There is no market form here:
// the price goes out as a limit even when it is 0.
awaitable<Result<int64_t>> modifyOrder(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                       const Signer& signer, int64_t asset, int64_t oid, bool isBuy, double price,
                                       double size, bool reduceOnly, bool postOnly, std::optional<std::string> cloid) {
  BatchModifyAction action;
  action.Modifies.push_back(
      {oid, wireOf(asset, isBuy, priceToWire(price), size, reduceOnly, postOnly ? "Alo" : "Gtc", std::move(cloid))});
  auto body = co_await signAndPost(http, ctx, cfg, signer, action, Call::modify);
  if (!body) co_return std::unexpected(body.error());
  co_return readModifyAnswer(*body);
}

// Names the order by asset index and venue order id. A refusal comes back as an error even though
// the request itself was accepted.
awaitable<Result<void>> cancelOrder(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                    const Signer& signer, int64_t asset, int64_t oid) {
  CancelAction action;
  action.Cancels.push_back({asset, oid});
  auto body = co_await signAndPost(http, ctx, cfg, signer, action, Call::cancel);
  if (!body) co_return std::unexpected(body.error());
  co_return readCancelAnswer(*body);
}

}  // namespace hl::venue
