/*
 * Sends requests to the exchange through one coroutine and turns the answers of /info into typed
 * results. The fetch functions and queryOrderStatus build a small JSON object, hand it to hlPost,
 * and give the returned text to a read function, which decodes it through the Record tables in the
 * middle of the file. hlPost takes weight from the shared budget before each attempt, reports how
 * the attempt went, and sorts failures into plain, rate limited and of unknown outcome. Failures
 * travel as Result values, with the step that failed often put in front of the text.
 */
#include "venue/info.hpp"

#include <map>

#include "core/format.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "venue/budget.hpp"

namespace hl::venue {

// Tries the exact word first, then its ending; a word that fits neither, such as "unknownOid",
// gives Word::unknown, which ended() does not count as over.
Word meaningOf(std::string_view status) {
  // The exchange's words; one it adds later is known by its ending when it has one.
  static const std::map<std::string_view, Word> kWords = {
      {"open", Word::open},
      {"triggered", Word::triggered},
      {"filled", Word::filled},
      {"canceled", Word::cancelled},
      {"marginCanceled", Word::cancelled},
      {"vaultWithdrawalCanceled", Word::cancelled},
      {"openInterestCapCanceled", Word::cancelled},
      {"selfTradeCanceled", Word::cancelled},
      {"reduceOnlyCanceled", Word::cancelled},
      {"siblingFilledCanceled", Word::cancelled},
      {"delistedCanceled", Word::cancelled},
      {"liquidatedCanceled", Word::cancelled},
      {"scheduledCancel", Word::cancelled},
      {"rejected", Word::rejected},
      {"tickRejected", Word::rejected},
      {"minTradeNtlRejected", Word::rejected},
      {"perpMarginRejected", Word::rejected},
      {"reduceOnlyRejected", Word::rejected},
      {"badAloPxRejected", Word::rejected},
      {"iocCancelRejected", Word::rejected},
      {"badTriggerPxRejected", Word::rejected},
      {"marketOrderNoLiquidityRejected", Word::rejected},
      {"positionIncreaseAtOpenInterestCapRejected", Word::rejected},
      {"positionFlipAtOpenInterestCapRejected", Word::rejected},
      {"tooAggressiveAtOpenInterestCapRejected", Word::rejected},
      {"openInterestIncreaseRejected", Word::rejected},
      {"insufficientSpotBalanceRejected", Word::rejected},
      {"oracleRejected", Word::rejected},
      {"perpMaxPositionRejected", Word::rejected},
  };
  // The table has to hold the words the endings miss: "canceled" and "rejected" start in lower
  // case and "scheduledCancel" ends differently, so without their entries all three would come out
  // as unknown.
  if (auto it = kWords.find(status); it != kWords.end()) return it->second;
  // The match is case sensitive: an unlisted "fooCanceled" counts as cancelled,
  // "fooCancelRejected" as rejected.
  if (status.ends_with("Canceled")) return Word::cancelled;
  if (status.ends_with("Rejected")) return Word::rejected;
  return Word::unknown;
}
namespace {

struct UniverseEntry {
  std::string Name;
};
struct Meta {
  // Order matters: readAssetIndex returns an entry's position as the asset index, so the list must
  // not be sorted or filtered.
  std::vector<UniverseEntry> Universe;
};
struct InnerOrder {
  int64_t Oid = 0;
  std::string Sz;
  std::string OrigSz;
};
struct OrderStatusOrder {
  InnerOrder Order;
  // The order's own status word; the Status of OrderStatusAnswer, one level up, belongs to the
  // query and says whether the order was found.
  std::string Status;
};
struct OrderStatusAnswer {
  std::string Status;
  std::optional<OrderStatusOrder> Order;
};

std::string body(const JsonObject& fields) {
  std::string out;
  json::write(out, fields);
  return out;
}

}  // namespace
}  // namespace hl::venue

namespace hl {
// These specialisations stand between the structs and the read functions because a specialisation
// must be declared before the first use that would instantiate the template.
template <>
struct Record<venue::UniverseEntry> {
  static constexpr auto fields = std::make_tuple(field("name", &venue::UniverseEntry::Name));
};
template <>
struct Record<venue::Meta> {
  static constexpr auto fields = std::make_tuple(field("universe", &venue::Meta::Universe));
};
template <>
struct Record<venue::InnerOrder> {
  using T = venue::InnerOrder;
  static constexpr auto fields =
      std::make_tuple(field("oid", &T::Oid), field("sz", &T::Sz), field("origSz", &T::OrigSz));
};
template <>
struct Record<venue::OrderStatusOrder> {
  using T = venue::OrderStatusOrder;
  static constexpr auto fields = std::make_tuple(field("order", &T::Order), field("status", &T::Status));
};
template <>
struct Record<venue::OrderStatusAnswer> {
  using T = venue::OrderStatusAnswer;
  static constexpr auto fields = std::make_tuple(field("status", &T::Status), field("order", &T::Order));
};
}  // namespace hl

namespace hl::venue {

// The first entry with exactly this name wins, so a coin in third place gives 2. A missing coin is
// an error, not an index, since 0 is a valid asset.
Result<int64_t> readAssetIndex(std::string& body, const std::string& coin) {
  Meta meta;
  if (auto r = json::decodePadded(json::padded(body), meta); !r) return failWrap("meta parse", r.error());
  for (size_t i = 0; i < meta.Universe.size(); ++i)
    if (meta.Universe[i].Name == coin) return static_cast<int64_t>(i);
  return fail(format("coin %q not found in universe", coin));
}

// Decodes into the stream's WsWebData2, whose AssetPositions also fit this answer, and returns the
// first entry for the coin.
Result<double> readSignedPositionSize(std::string& body, const std::string& coin) {
  WsWebData2 state;
  if (auto r = json::decodePadded(json::padded(body), state); !r) return failWrap("clearinghouseState parse", r.error());
  for (const auto& p : state.AssetPositions) {
    if (p.Position.Coin != coin) continue;
    const std::string& szi = p.Position.Szi;
    auto v = parseDecimal(szi);
    // Unreadable text must fail here: returning 0 would look the same as holding no position.
    if (!v) return fail(format("clearinghouseState: parse szi %q: invalid syntax", szi));
    return *v;
  }
  // No entry for the coin means no position, which is a valid answer.
  return 0.0;
}

// An order the exchange doesn't know is a successful result with the status "unknownOid" and both
// sizes at -1, so callers must look at Status before relying on Oid.
Result<orderStatusResult> readOrderStatus(std::string& body) {
  OrderStatusAnswer a;
  if (auto r = json::decodePadded(json::padded(body), a); !r) return failWrap("parse /info response", r.error());
  if (a.Status == "unknownOid" || !a.Order) return orderStatusResult{"unknownOid", 0};
  const auto& o = a.Order->Order;
  // The -1 for a size that can't be parsed makes filled() return nothing instead of a wrong
  // amount. With sz "0.25" and origSz "1", filled() gives 0.75.
  return orderStatusResult{a.Order->Status, o.Oid, parseDecimal(o.Sz).value_or(-1), parseDecimal(o.OrigSz).value_or(-1)};
}

Result<std::vector<WsBasicOrder>> readOpenOrders(std::string& body) {
  std::vector<WsBasicOrder> orders;
  if (auto r = json::decodePadded(json::padded(body), orders); !r) return failWrap("openOrders parse", r.error());
  return orders;
}

// The static is built on the first call, and the language makes that initialisation thread safe.
// Elements are indexed by the value of Call, so the enum and kCallNames must keep the same order.
std::array<Histogram, kCallNames.size()>& requestLatency() {
  static std::array<Histogram, kCallNames.size()> latency;
  return latency;
}

// Loops only for a query answered with 429; every other outcome returns on the pass that produced
// it. The url is held by reference across suspensions, so it must outlive the whole call.
awaitable<Result<std::string>> hlPost(net::HttpClient& http, const Ctx& ctx, const std::string& url,
                                      std::string payload, Call call, int64_t weight) {
  // Setting the scheduled cancel shares the rank of cancels; place and modify both fall through to
  // trade.
  const Rank rank = call == Call::info                              ? Rank::query
                    : call == Call::cancel || call == Call::schedule ? Rank::cancel
                                                                     : Rank::trade;
  for (;;) {
    const TimePoint asked = SteadyClock::now();
    // Taken inside the loop, so a repeated query waits and pays its weight again. When take yields
    // false the call ends with nothing sent.
    if (!co_await budget().take(*ctx.stop, rank, weight)) co_return fail(std::string(kCanceled));
    if (ctx.waited) *ctx.waited += SteadyClock::now() - asked;  // no deadline counts the wait
    net::Headers headers{{"Content-Type", "application/json"}};  // built before the co_await (GCC 12)
    const TimePoint start = SteadyClock::now();
    // Only a query is asked again after a 429: anything else gives its body up.
    std::string body = rank == Rank::query ? payload : std::move(payload);
    // Moving the payload is sound only because a request that isn't a query never reaches a second
    // pass; a new retry for other ranks would post an empty or unspecified body.
    auto res = co_await http.post(ctx, url, std::move(headers), std::move(body));
    // Observed before the result is checked, so failed posts are measured too. The wait for the
    // budget is left out because start is read after it, and each retry adds its own sample.
    requestLatency()[static_cast<size_t>(call)].observe(SteadyClock::now() - start);
    // No HTTP answer arrived, so the budget is told neither answered nor rateLimited.
    if (!res) co_return std::unexpected(res.error());
    if (res->status == 429) {
      budget().rateLimited(rank);
      logf("hl: the exchange answered 429 (rate limited) to a %s request — %s back off", kCallNames[static_cast<size_t>(call)],
           kRankNames[static_cast<size_t>(rank)]);
      if (rank == Rank::query) continue;  // nothing was carried out: asked again after the back-off
      Error e(format("HTTP 429: %s", trimSpace(res->body)));
      // Lets a caller tell this refusal from other failures without reading the text.
      e.rateLimited = true;
      co_return std::unexpected(std::move(e));
    }
    // Any status but 429 counts as an answer for the rank, even an error such as 500.
    budget().answered(rank);
    if (res->status >= 400) {
      std::string text = format("HTTP %d: %s", res->status, trimSpace(res->body));
      // A gateway that gave up (502, 503, 504) may have passed the request on first.
      if (res->status >= 502 && res->status <= 504) co_return failUnknown(std::move(text));
      // A plain failure, for instance 400 or 500, while 503 left above with its outcome marked
      // unknown.
      co_return fail(std::move(text));
    }
    co_return std::move(res->body);
  }
}

awaitable<Result<std::string>> fetchMeta(net::HttpClient& http, const Ctx& ctx, const std::string& baseURL) {
  JsonObject q;
  q["type"] = JsonValue(std::string("meta"));
  // The URL is a temporary that hlPost takes by reference. It lives until this full expression
  // ends, so the call must be awaited right here and not stored for later.
  auto res = co_await hlPost(http, ctx, baseURL + "/info", body(q), Call::info, infoWeight("meta"));
  if (!res) co_return failWrap("meta", res.error());
  co_return std::move(*res);
}

awaitable<Result<int64_t>> fetchAssetIndex(net::HttpClient& http, const Ctx& ctx, const std::string& baseURL,
                                           const std::string& coin) {
  auto res = co_await fetchMeta(http, ctx, baseURL);
  // Passed on as it is, because fetchMeta has already put "meta" in front of the error.
  if (!res) co_return std::unexpected(res.error());
  co_return readAssetIndex(*res, coin);
}

awaitable<Result<double>> fetchSignedPositionSize(net::HttpClient& http, const Ctx& ctx, const std::string& baseURL,
                                                  const std::string& wallet, const std::string& coin) {
  JsonObject q;
  q["type"] = JsonValue(std::string("clearinghouseState"));
  q["user"] = JsonValue(wallet);
  auto res = co_await hlPost(http, ctx, baseURL + "/info", body(q), Call::info, infoWeight("clearinghouseState"));
  if (!res) co_return failWrap("clearinghouseState", res.error());
  co_return readSignedPositionSize(*res, coin);
}

awaitable<Result<orderStatusResult>> queryOrderStatus(net::HttpClient& http, const Ctx& ctx,
                                                      const std::string& baseURL, const std::string& wallet,
                                                      OrderRef ref) {
  JsonObject q;
  // The JSON type tells the two kinds of id apart: an int64_t goes out as a number, a client id as
  // a string, both under the key "oid".
  if (auto* oid = std::get_if<int64_t>(&ref)) {
    q["oid"] = JsonValue(*oid);
  } else {
    q["oid"] = JsonValue(std::get<std::string>(ref));
  }
  q["type"] = JsonValue(std::string("orderStatus"));
  q["user"] = JsonValue(wallet);
  auto res = co_await hlPost(http, ctx, baseURL + "/info", body(q), Call::info, infoWeight("orderStatus"));
  if (!res) co_return std::unexpected(res.error());
  co_return readOrderStatus(*res);
}

awaitable<Result<std::vector<WsBasicOrder>>> fetchOpenOrders(net::HttpClient& http, const Ctx& ctx,
                                                             const std::string& baseURL, const std::string& wallet) {
  JsonObject q;
  q["type"] = JsonValue(std::string("openOrders"));
  q["user"] = JsonValue(wallet);
  auto res = co_await hlPost(http, ctx, baseURL + "/info", body(q), Call::info, infoWeight("openOrders"));
  if (!res) co_return failWrap("openOrders", res.error());
  // An account with no resting orders gives an empty vector, which is distinct from an error.
  co_return readOpenOrders(*res);
}

}  // namespace hl::venue
