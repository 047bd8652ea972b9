/*
 * Turns orders, amendments and cancels into signed exchange requests and reads the answers back as
 * one result for each element. The batch calls move their wires into an action, signAndPost signs
 * and sends it, and the read functions match statuses to elements by position; the single-order
 * calls are batches of one. Errors keep three cases apart: a definite refusal, an unknown outcome
 * when the answer cannot be read or lacks a status, and a rate limit, after which nothing was
 * carried out. Nonces come from one process-wide counter shared by every signer.
 */
#include "venue/exchange.hpp"

#include <charconv>
#include <cmath>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "venue/budget.hpp"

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
// Which member is set tells what became of the order. An entry with none of them set still
// decodes, and the readers report it as an unknown outcome.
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
// Response stays raw so that Status can be judged before the shape of the rest is assumed.
struct ExchangeResponse {
  std::string Status;
  RawJson Response;
};
// A cancel's statuses are "success" or {"error": text}, so they are read as free-form values.
struct CancelStatuses {
  std::vector<JsonValue> Statuses;
};
struct CancelBody {
  CancelStatuses Data;
};

// Text that is not a number becomes 0, so a fill with an odd price or size is still reported as a
// fill, with 0 in that place.
double parseOrZero(const std::string& s) { return parseDecimal(s).value_or(0); }

}  // namespace
}  // namespace hl::venue

namespace hl {
// The JSON names of the answer types above. Record belongs to namespace hl, so venue is closed for
// its specializations and opened again after them.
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

// Follows the wall clock but never repeats or falls: clock readings of 1000, 1000 and 990 give
// 1000, 1001 and 1002. The counter lives in memory only, so after a restart the order rests on the
// clock being past the last nonce used.
int64_t nextNonce() {
  // One event-loop thread: a plain counter is enough to keep nonces unique.
  static int64_t globalNonce = 0;
  int64_t now = clock().wallMs();
  globalNonce = now > globalNonce ? now : globalNonce + 1;
  return globalNonce;
}

// Writes at most 8 decimals, without an exponent or trailing zeros: 1.5 passes through
// "1.50000000" and ends as "1.5". The buffer has room for the largest double, which takes 309
// digits before the point.
std::string floatToWire(double x) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 8);
  std::string s(buf, r.ptr);
  // A tiny negative such as -1e-9 rounds to minus zero; the sign is dropped so that it reads "0".
  if (s == "-0.00000000") s = "0.00000000";
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The zeros were stripped only as far as the point, so 100 has become "100." and keeps its own
  // zeros.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Rounds to n significant digits by scaling the last one kept to the units place. With n = 5,
// 0.00123456 has mag -3 and factor 1e7, so 12345.6 rounds to 12346 and gives 0.0012346. Digits
// before the point are rounded too: 123456 becomes 123460.
double roundSigFigs(int n, double x) {
  // Zero has no logarithm and must leave before mag is computed.
  if (x == 0) return 0;
  double mag = std::floor(std::log(std::fabs(x)) * 0.4342944819032518);
  double factor = std::pow(10.0, static_cast<double>(n - 1) - mag);
  return std::copysign(std::round(std::fabs(x) * factor) / factor, x);
}

// A price is cut to 5 significant digits and then to 8 decimals. A size gets the 8 decimals only;
// fitting it to an asset's size step is left to the caller.
std::string priceToWire(double price) { return floatToWire(roundSigFigs(5, price)); }
std::string sizeToWire(double size) { return floatToWire(size); }

namespace {


constexpr int kRateLimitedTries = 5;

// The elements an action carries, as the exchange weighs it.
size_t elementsOf(const OrderAction& a) { return a.Orders.size(); }
size_t elementsOf(const BatchModifyAction& a) { return a.Modifies.size(); }
size_t elementsOf(const CancelAction& a) { return a.Cancels.size(); }
size_t elementsOf(const ScheduleCancelAction&) { return 1; }

// Signs the action with a fresh nonce and posts it; the answer's body. Refused for the
// request rate (nothing was carried out), it is signed and sent again after its rank's
// back-off: a cancel until it goes, a placement or amendment while its signed time limit
// has not passed, at most 5 times in all.
template <class Action>
awaitable<Result<std::string>> signAndPost(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                           const Signer& signer, const Action& action, Call call,
                                           std::optional<int64_t> expiresAfter = std::nullopt) {
  // The action is held by reference across every suspension, so the caller must keep it alive
  // until the result is there; the batch calls hold it in their own frame.
  for (int tries = 1;; ++tries) {
    // Each try needs its own signature, because the nonce is part of what is signed. expiresAfter
    // stays as given, so trying again never extends the life of an order.
    int64_t nonce = nextNonce();
    auto sig = signL1Action(*signer.key, action, signer.vaultAddress, nonce, expiresAfter,
                            isMainnetRestURL(cfg.HLRestURL));
    if (!sig) co_return failWrap("sign", sig.error());
    ExchangeRequest<Action> req{&action, nonce, *sig, signer.vaultAddress, expiresAfter};
    auto body = json::encode(req);
    if (!body) co_return failWrap("post", body.error());
    auto res = co_await hlPost(http, ctx, cfg.HLRestURL + "/exchange", std::move(*body), call,
                               exchangeWeight(elementsOf(action)));
    if (res) co_return std::move(*res);
    // Only a refusal for the rate is repeated. After any other failure the request may have
    // reached the exchange, and sending it again could place an order twice.
    if (!res.error().rateLimited) co_return failWrap("post", res.error());
    // Cancels and schedules skip this block: they have no limit on tries or age, and their loop
    // ends only with an answer or another kind of error.
    if (call != Call::cancel && call != Call::schedule) {
      // Whether it is still young enough is asked once the back-off is over.
      bool young = tries < kRateLimitedTries;
      if (young) {
        // The sleep comes before the age check, since an order that is young now may have expired
        // when the back-off ends. The fifth refusal does not get here: 5 < 5 is false, so it fails
        // without another sleep.
        const TimePoint from = SteadyClock::now(), until = budget().backingOffUntil(Rank::trade);
        // sleepFor gives false when the stop signal ends it, and the order is then given up as
        // canceled.
        if (until > from && !co_await clock().sleepFor(*ctx.stop, until - from)) co_return fail(std::string(kCanceled));
        if (ctx.waited) *ctx.waited += SteadyClock::now() - from;
        // Without a time limit, the number of tries is the only bound.
        young = !expiresAfter || clock().wallMs() < *expiresAfter;
      }
      if (!young) {
        // The flag lets the caller tell this from a rejection of the order itself. The outcome is
        // not marked unknown, because each try was refused before anything was carried out.
        Error e("rate limited");
        e.rateLimited = true;
        co_return std::unexpected(std::move(e));
      }
    }
  }
}

// New orders and amendments are both filled in here, so they cannot drift apart in their fields.
// The price arrives as finished wire text; the size is still a number and is formatted here.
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

namespace {

// The answer's statuses, or why the request failed as a whole. failedAs prefixes a
// definite failure ("exchange error", "modify failed"), what names the action in an
// unreadable body.
template <class Body>
Result<Body> readStatuses(std::string_view body, std::string_view failedAs, std::string_view what) {
  ExchangeResponse answer;
  if (auto r = json::decode(body, answer); !r) return unreadable("parse response", r.error());
  // Checked before Response is decoded, so a refused request counts as a definite failure whatever
  // its Response looks like. The whole body goes into the message.
  if (answer.Status != "ok") return fail(format("%s: %s", failedAs, body));
  Body b;
  if (auto r = json::decode(answer.Response.text, b); !r) return unreadable(what, r.error());
  return b;
}

// One element of each: its own status, or of unknown outcome when the answer has none.
template <class T, class Status, class Read>
std::vector<Result<T>> perElement(const std::vector<Status>& statuses, size_t n, std::string_view missing, Read read) {
  // The result has exactly n elements, in the order of the request. With n = 3 and two statuses,
  // the third becomes an unknown outcome with the missing text; statuses beyond n are ignored.
  std::vector<Result<T>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(i < statuses.size() ? read(statuses[i]) : failUnknown(std::string(missing)));
  return out;
}

// Needs a list with at least one element, as front() on an empty one is undefined. The callers ask
// for n = 1, and perElement returns as many elements as it was asked for.
template <class T>
Result<T> first(Each<T> each) {
  if (!each) return std::unexpected(std::move(each.error()));
  return std::move(each->front());
}

}  // namespace

// The outer error means the request failed as a whole; otherwise each order has its own result,
// and one rejected order leaves its neighbours untouched.
Each<PlaceResult> readPlaceAnswers(std::string_view body, size_t n) {
  auto rb = readStatuses<ResponseBody>(body, "exchange error", "parse response body");
  if (!rb) return std::unexpected(std::move(rb.error()));
  return perElement<PlaceResult>(rb->Data.Statuses, n, "no statuses in response",
                                 [](const OrderStatusEntry& st) -> Result<PlaceResult> {
    if (st.Error) return fail(format("order rejected: %s", *st.Error));
    // A resting entry carries no price or size, so both are reported as 0.
    if (st.Resting) return PlaceResult{st.Resting->Oid, "resting", 0, 0};
    if (st.Filled)
      return PlaceResult{st.Filled->Oid, "filled", parseOrZero(st.Filled->AvgPx), parseOrZero(st.Filled->TotalSz)};
    return failUnknown("unexpected empty status in response");
  });
}

// Only a resting status yields an order id, and it is taken from the answer, not from the request.
// An entry that has neither an error nor a resting part is an unknown outcome.
Each<int64_t> readModifyAnswers(std::string_view body, size_t n) {
  auto rb = readStatuses<ResponseBody>(body, "modify failed", "parse batchModify response");
  if (!rb) return std::unexpected(std::move(rb.error()));
  return perElement<int64_t>(rb->Data.Statuses, n, "no statuses in batchModify response",
                             [](const OrderStatusEntry& st) -> Result<int64_t> {
    if (st.Error) return fail(format("modify rejected: %s", *st.Error));
    if (st.Resting) return st.Resting->Oid;
    return failUnknown("unexpected empty resting in batchModify response");
  });
}

Each<void> readCancelAnswers(std::string_view body, size_t n) {
  auto cb = readStatuses<CancelBody>(body, "cancel failed", "parse cancel response");
  if (!cb) return std::unexpected(std::move(cb.error()));
  // "ok" covers the request; each order's own status says whether the venue cancelled
  // it. A refused cancel (already filled, say) must not end the order here.
  return perElement<void>(cb->Data.Statuses, n, "no statuses in cancel response", [](const JsonValue& st) -> Result<void> {
    // A refusal is an object with a text under "error", a success the bare word "success".
    // Anything else, even an "error" that is not text, falls through to an unknown outcome and is
    // not taken for a cancel.
    if (const auto* obj = std::get_if<JsonObject>(&st.v))
      if (auto e = obj->find("error"); e != obj->end() && e->second.str())
        return fail(format("cancel rejected: %s", *e->second.str()));
    if (const auto* word = st.str(); word && *word == "success") return {};
    return failUnknown("unexpected cancel status in response");
  });
}

Result<PlaceResult> readPlaceAnswer(std::string_view body) { return first(readPlaceAnswers(body, 1)); }
Result<int64_t> readModifyAnswer(std::string_view body) { return first(readModifyAnswers(body, 1)); }
Result<void> readCancelAnswer(std::string_view body) { return first(readCancelAnswers(body, 1)); }

// A price of 0 marks a market order, which is sent as a limit order priced through the best
// opposite level. A priced order does not look at the book, so book may be null for it.
Result<OrderWire> orderWire(const config::Config& cfg, int64_t asset, const OrderRequest& req, const L2Book* book) {
  if (req.Price != 0)
    return wireOf(asset, req.IsBuy, priceToWire(req.Price), req.Size, req.ReduceOnly, req.PostOnly ? "Alo" : "Gtc",
                  req.Cloid);
  // Both sides are required before either is indexed: Levels[0] holds the bids and Levels[1] the
  // asks, best first.
  if (!book || book->Levels.size() < 2) return fail("market order requires a known L2 book");
  // SlippagePct is in percent: at 5, a buy against a best ask of 100 is priced at 105 and a sell
  // against a best bid of 100 at 95.
  const double slippage = cfg.SlippagePct / 100;
  double price;
  if (req.IsBuy) {
    if (book->Levels[1].empty()) return fail("no asks in book");
    price = (1 + slippage) * book->Levels[1][0].Px;
  } else {
    if (book->Levels[0].empty()) return fail("no bids in book");
    price = (1 - slippage) * book->Levels[0][0].Px;
  }
  // "Ioc" keeps what does not fill at once from resting at the slipped price. PostOnly has no
  // effect on this path.
  return wireOf(asset, req.IsBuy, priceToWire(price), req.Size, req.ReduceOnly, "Ioc", req.Cloid);
}

// The wire states the whole order, so the caller must also pass the fields that stay the same. A
// price of 0 has no market meaning here, unlike in orderWire.
ModifyWire modifyWire(int64_t asset, int64_t oid, bool isBuy, double price, double size, bool reduceOnly,
                      bool postOnly, std::optional<std::string> cloid) {
  return {oid, wireOf(asset, isBuy, priceToWire(price), size, reduceOnly, postOnly ? "Alo" : "Gtc", std::move(cloid))};
}

// orders is moved into the action, which outlives the post and afterwards tells how many statuses
// to expect. expiresAfter is signed with the action and also bounds the repeats after a rate
// limit.
awaitable<Each<PlaceResult>> placeOrders(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                         const Signer& signer, std::vector<OrderWire> orders,
                                         std::optional<int64_t> expiresAfter) {
  OrderAction action;
  action.Orders = std::move(orders);
  auto body = co_await signAndPost(http, ctx, cfg, signer, action, Call::place, expiresAfter);
  if (!body) co_return std::unexpected(body.error());
  co_return readPlaceAnswers(*body, action.Orders.size());
}

awaitable<Each<int64_t>> modifyOrders(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                      const Signer& signer, std::vector<ModifyWire> modifies,
                                      std::optional<int64_t> expiresAfter) {
  BatchModifyAction action;
  action.Modifies = std::move(modifies);
  auto body = co_await signAndPost(http, ctx, cfg, signer, action, Call::modify, expiresAfter);
  if (!body) co_return std::unexpected(body.error());
  co_return readModifyAnswers(*body, action.Modifies.size());
}

// Takes no time limit: a cancel refused for the rate is sent again until it is answered or fails
// in another way.
awaitable<Each<void>> cancelOrders(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                   const Signer& signer, std::vector<CancelOrderWire> cancels) {
  CancelAction action;
  action.Cancels = std::move(cancels);
  auto body = co_await signAndPost(http, ctx, cfg, signer, action, Call::cancel);
  if (!body) co_return std::unexpected(body.error());
  co_return readCancelAnswers(*body, action.Cancels.size());
}

// The answer is judged by its status alone, as there are no elements to match. One that cannot be
// read leaves it unknown whether the schedule took effect.
awaitable<Result<void>> scheduleCancel(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                       const Signer& signer, std::optional<int64_t> time) {
  ScheduleCancelAction action;
  action.Time = time;
  auto body = co_await signAndPost(http, ctx, cfg, signer, action, Call::schedule);
  if (!body) co_return std::unexpected(body.error());
  ExchangeResponse answer;
  if (auto r = json::decode(*body, answer); !r) co_return unreadable("parse response", r.error());
  if (answer.Status != "ok") co_return fail(format("schedule cancel failed: %s", *body));
  co_return Result<void>{};
}

// The wire is built first, so a market order without a usable book fails before anything is signed
// or sent.
awaitable<Result<PlaceResult>> placeOrder(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                          const Signer& signer, int64_t asset, const OrderRequest& req,
                                          const L2Book* book) {
  auto wire = orderWire(cfg, asset, req, book);
  if (!wire) co_return std::unexpected(wire.error());
  std::vector<OrderWire> one{std::move(*wire)};  // a named vector: GCC 12 miscompiles a braced one here
  co_return first(co_await placeOrders(http, ctx, cfg, signer, std::move(one)));
}

awaitable<Result<int64_t>> modifyOrder(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                       const Signer& signer, int64_t asset, int64_t oid, bool isBuy, double price,
                                       double size, bool reduceOnly, bool postOnly, std::optional<std::string> cloid) {
  std::vector<ModifyWire> one{modifyWire(asset, oid, isBuy, price, size, reduceOnly, postOnly, std::move(cloid))};
  co_return first(co_await modifyOrders(http, ctx, cfg, signer, std::move(one)));
}

// A result without error means the exchange reported "success" for this very order, not merely
// that it accepted the request.
awaitable<Result<void>> cancelOrder(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                    const Signer& signer, int64_t asset, int64_t oid) {
  std::vector<CancelOrderWire> one{{asset, oid}};
  co_return first(co_await cancelOrders(http, ctx, cfg, signer, std::move(one)));
}

}  // namespace hl::venue
