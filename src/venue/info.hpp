#pragma once
// The exchange's REST endpoint: hlPost, the one routine every call goes through, and
// the read-only questions asked of /info.

#include <array>
#include <variant>

#include "core/metrics.hpp"
#include "net/http.hpp"
#include "venue/records.hpp"

namespace hl::venue {

// What a request to the exchange asks: the label of its latency.
enum class Call { place, cancel, modify, info, schedule };
inline constexpr std::array<std::string_view, 5> kCallNames{"place", "cancel", "modify", "info", "schedule"};

// Every request to the exchange's REST endpoint by what it asked: its time from the
// call to the answer or failure. Kept for the whole process, like the nonce: every
// account's requests go through hlPost.
std::array<Histogram, kCallNames.size()>& requestLatency();

// POSTs the body (already JSON) with Content-Type application/json; a status of 400
// or more is the error "HTTP %d: %s" with the trimmed body. The request first waits for
// its weight in the process's request budget, ranked by what it does; a 429 backs that
// rank off and fails as rate limited, except that a query is simply asked again.
awaitable<Result<std::string>> hlPost(net::HttpClient& http, const Ctx& ctx, const std::string& url,
                                      std::string body, Call call, int64_t weight);

// The exchange's universe (the "meta" answer), to read asset indexes from.
awaitable<Result<std::string>> fetchMeta(net::HttpClient& http, const Ctx& ctx, const std::string& baseURL);
awaitable<Result<int64_t>> fetchAssetIndex(net::HttpClient& http, const Ctx& ctx, const std::string& baseURL,
                                           const std::string& coin);
awaitable<Result<double>> fetchSignedPositionSize(net::HttpClient& http, const Ctx& ctx, const std::string& baseURL,
                                                  const std::string& wallet, const std::string& coin);

struct orderStatusResult {
  std::string Status;
  int64_t Oid = 0;
  // The size still open and the size placed, as the exchange reports them; -1 when absent.
  double Sz = -1;
  double OrigSz = -1;
  // What the exchange says was filled, when it says.
  std::optional<double> filled() const {
    if (Sz < 0 || OrigSz < 0) return std::nullopt;
    return OrigSz - Sz;
  }
};
// What one of the exchange's order status words means. "unknownOid" is not among them:
// it is a status query's answer about an order the exchange does not know.
enum class Word { open, triggered, filled, cancelled, rejected, unknown };
Word meaningOf(std::string_view status);
// A status the exchange gives an order it cancelled, whatever the reason.
inline bool endedCancelled(std::string_view status) { return meaningOf(status) == Word::cancelled; }
// The order is over at the exchange: filled, cancelled or rejected.
inline bool ended(Word w) { return w == Word::filled || w == Word::cancelled || w == Word::rejected; }

// An order asked for by venue order id (a JSON number) or client order id (a string).
using OrderRef = std::variant<int64_t, std::string>;
awaitable<Result<orderStatusResult>> queryOrderStatus(net::HttpClient& http, const Ctx& ctx,
                                                      const std::string& baseURL, const std::string& wallet,
                                                      OrderRef ref);
awaitable<Result<std::vector<WsBasicOrder>>> fetchOpenOrders(net::HttpClient& http, const Ctx& ctx,
                                                             const std::string& baseURL, const std::string& wallet);

// What each /info answer means; body is the whole answer, padded in place for the parser.
Result<int64_t> readAssetIndex(std::string& body, const std::string& coin);
Result<double> readSignedPositionSize(std::string& body, const std::string& coin);
Result<orderStatusResult> readOrderStatus(std::string& body);
Result<std::vector<WsBasicOrder>> readOpenOrders(std::string& body);

}  // namespace hl::venue
