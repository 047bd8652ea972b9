#pragma once
// Orders on the exchange: place, modify and cancel through the signed /exchange
// endpoint, the nonce, and the wire form of prices and sizes.

#include <optional>
#include <string>

#include "config/config.hpp"
#include "net/http.hpp"
#include "venue/info.hpp"
#include "venue/signing.hpp"

namespace hl::venue {

// Strictly increasing across every account of the process; the clock in
// milliseconds whenever the clock is ahead of the last nonce.
int64_t nextNonce();

std::string floatToWire(double x);
double roundSigFigs(int n, double x);
std::string priceToWire(double price);  // at most 5 significant figures, 8 decimals
std::string sizeToWire(double size);

struct OrderRequest {
  std::string Coin;
  bool IsBuy = false;
  double Price = 0;  // 0: a market order
  double Size = 0;
  std::optional<std::string> Cloid;
  bool ReduceOnly = false;
  bool PostOnly = false;
};

struct PlaceResult {
  int64_t Oid = 0;
  std::string Status;  // "resting" or "filled"
  double AvgPx = 0;
  double FilledSz = 0;
};

// What an account signs with.
struct Signer {
  const PrivateKey* key = nullptr;
  std::string vaultAddress;
};

// What the exchange said of each element of one request, in order; the outer error when
// the request failed as a whole. An element the answer has no status for is of unknown
// outcome.
template <class T>
using Each = Result<std::vector<Result<T>>>;

// What the exchange's answer to a signed action of n elements means; body is the whole answer.
Each<PlaceResult> readPlaceAnswers(std::string_view body, size_t n);
Each<int64_t> readModifyAnswers(std::string_view body, size_t n);
Each<void> readCancelAnswers(std::string_view body, size_t n);
// The same for an action of one element.
Result<PlaceResult> readPlaceAnswer(std::string_view body);
Result<int64_t> readModifyAnswer(std::string_view body);
Result<void> readCancelAnswer(std::string_view body);

// One order of an `order` action: a limit order at its price (post-only as "Alo"), a
// market order as an Ioc priced from the book at the configured slippage.
Result<OrderWire> orderWire(const config::Config& cfg, int64_t asset, const OrderRequest& req, const L2Book* book);
ModifyWire modifyWire(int64_t asset, int64_t oid, bool isBuy, double price, double size, bool reduceOnly,
                      bool postOnly, std::optional<std::string> cloid);

// Many elements in one signed request: one `order`, `batchModify` or `cancel` action.
// expiresAfter (ms since the epoch), when set, is signed with the action: the exchange
// refuses the request once that time has passed.
awaitable<Each<PlaceResult>> placeOrders(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                         const Signer& signer, std::vector<OrderWire> orders,
                                         std::optional<int64_t> expiresAfter = std::nullopt);
awaitable<Each<int64_t>> modifyOrders(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                      const Signer& signer, std::vector<ModifyWire> modifies,
                                      std::optional<int64_t> expiresAfter = std::nullopt);
awaitable<Each<void>> cancelOrders(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                   const Signer& signer, std::vector<CancelOrderWire> cancels);

awaitable<Result<PlaceResult>> placeOrder(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                          const Signer& signer, int64_t asset, const OrderRequest& req,
                                          const L2Book* book);
awaitable<Result<int64_t>> modifyOrder(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                       const Signer& signer, int64_t asset, int64_t oid, bool isBuy, double price,
                                       double size, bool reduceOnly, bool postOnly,
                                       std::optional<std::string> cloid = std::nullopt);
awaitable<Result<void>> cancelOrder(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                    const Signer& signer, int64_t asset, int64_t oid);

// Sets the exchange's scheduled cancel of every resting order of the account at `time`
// (ms since the epoch, at least 5 s ahead when it arrives); none removes it.
awaitable<Result<void>> scheduleCancel(net::HttpClient& http, const Ctx& ctx, const config::Config& cfg,
                                       const Signer& signer, std::optional<int64_t> time);

// The request body posted to /exchange: action, nonce, signature and, when set, the
// vault address and the time after which the exchange refuses it.
template <class Action>
struct ExchangeRequest {
  const Action* Action_ = nullptr;
  int64_t Nonce = 0;
  SignatureResult Signature;
  std::string VaultAddress;
  std::optional<int64_t> ExpiresAfter;
};

}  // namespace hl::venue

namespace hl {
template <class A>
struct Record<venue::ExchangeRequest<A>> {
  using T = venue::ExchangeRequest<A>;
  static constexpr auto fields = std::make_tuple(field("action", &T::Action_), field("nonce", &T::Nonce),
                                                 field("signature", &T::Signature),
                                                 field("vaultAddress", &T::VaultAddress, kOmitEmpty),
                                                 field("expiresAfter", &T::ExpiresAfter, kOmitEmpty));
};
}  // namespace hl
