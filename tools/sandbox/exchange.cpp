/*
 * Plays a perpetuals exchange in memory, with requests over HTTP and a pushed stream over
 * websockets. A request goes through handle(), which applies the weight limit, and answer(), which
 * plays queued faults or scripted replies before turning to info() or exchange(). exchange()
 * recovers the signer from the signature, checks the nonce and changes the books, with placeOne()
 * and fill() doing the matching. Resting orders live in books_ and finished ones in closed_, and
 * changes are pushed to the open sessions as they happen. No locks are taken, so calls from
 * outside belong on the thread that runs the executor.
 */
#include "exchange.hpp"

#include <secp256k1_recovery.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "venue/exchange.hpp"
#include "venue/signing.hpp"

namespace sandbox {
namespace json = hl::json;
namespace venue = hl::venue;

namespace {

struct InfoRequest {
  std::string Type;
  std::string User;
  // Kept as a loose value because a status query may name the order by number or by client order
  // id text.
  hl::JsonValue Oid;
};
struct PostedAction {
  // The action stays raw text at first: its type is read through TypeOnly, and only then is it
  // decoded as that kind of action.
  hl::RawJson Action;
  int64_t Nonce = 0;
  venue::SignatureResult Signature;
  std::string VaultAddress;
  // Optional, so that an action without a time limit can be told from one with a limit; the value
  // also goes into the signed hash.
  std::optional<int64_t> ExpiresAfter;
};
struct TypeOnly {
  std::string Type;
};
struct Subscription {
  std::string Type;
  std::string Coin;
  std::string User;
};
struct StreamRequest {
  std::string Method;
  Subscription Sub;
};

std::string num(double v) { return venue::floatToWire(v); }

// The address whose key made this signature over the digest, or "" when none did.
std::string recoverSigner(const hl::Hash32& digest, const venue::SignatureResult& sig) {
  // Turns a hex number into 32 bytes, padding on the left because leading zeros may be missing:
  // "0x1" becomes 31 zero bytes and then 01. More than 64 digits are refused.
  auto word = [](std::string h, uint8_t* out) {
    if (h.starts_with("0x")) h.erase(0, 2);
    if (h.size() > 64) return false;
    h = std::string(64 - h.size(), '0') + h;
    for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
    return true;
  };
  uint8_t rs[64];
  // V carries the recovery id plus 27, so 27 to 30 stand for the ids 0 to 3 that the library
  // takes.
  if (!word(sig.R, rs) || !word(sig.S, rs + 32) || sig.V < 27 || sig.V > 30) return "";
  secp256k1_ecdsa_recoverable_signature rsig;
  secp256k1_pubkey pub;
  auto* ctx = hl::secpContext();
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, rs, static_cast<int>(sig.V - 27))) return "";
  if (!secp256k1_ecdsa_recover(ctx, &pub, &rsig, digest.data())) return "";
  // The uncompressed form is one prefix byte followed by the 64 bytes of the point. The address is
  // the last 20 bytes of the Keccak hash over those 64, hence the offsets 1 and 12.
  uint8_t ser[65];
  size_t len = sizeof ser;
  secp256k1_ec_pubkey_serialize(ctx, ser, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  auto h = hl::keccak256(std::span<const uint8_t>(ser + 1, 64));
  return "0x" + hl::toHex({h.data() + 12, 20});
}

// The hash is worked out again from the decoded action, its nonce, vault address and time limit.
// Should any of them differ from what the client signed, recovery yields another address, and the
// caller answers that this wallet does not exist. Only an action that cannot be decoded gives
// nullopt; a signature that cannot be recovered leaves signer empty.
template <class Action>
std::optional<Action> actionOf(const PostedAction& p, std::string& signer) {
  auto a = json::decodeAs<Action>(p.Action.text);
  if (!a) return std::nullopt;
  auto hash = venue::actionHash(*a, p.VaultAddress, p.Nonce, p.ExpiresAfter);
  signer = recoverSigner(venue::typedDataDigest(venue::l1Payload(venue::constructPhantomAgent(hash, false))),
                         p.Signature);
  return std::move(*a);
}

// The statuses are finished JSON pieces, joined as they are. Their order has to be that of the
// elements in the request, as that is all that ties an answer to its order.
std::string statusesAnswer(const std::string& type, const std::vector<std::string>& statuses) {
  std::string out = R"({"status":"ok","response":{"type":")" + type + R"(","data":{"statuses":[)";
  for (size_t i = 0; i < statuses.size(); ++i) out += (i ? "," : "") + statuses[i];
  return out + "]}}}";
}

// This form refuses a request as a whole; the failure of a single element goes into the statuses
// list instead. The text is escaped, since it can hold parts of the request.
std::string errorAnswer(const std::string& text) {
  std::string out = R"({"status":"err","response":)";
  json::appendString(out, text);
  return out + "}";
}

}  // namespace
}  // namespace sandbox

namespace hl {
// These field tables stand after the types but ahead of the functions that decode them, because a
// template specialisation has to be declared before its first use.
template <>
struct Record<sandbox::InfoRequest> {
  using T = sandbox::InfoRequest;
  static constexpr auto fields = std::make_tuple(field("type", &T::Type), field("user", &T::User), field("oid", &T::Oid));
};
template <>
struct Record<sandbox::PostedAction> {
  using T = sandbox::PostedAction;
  static constexpr auto fields = std::make_tuple(field("action", &T::Action), field("nonce", &T::Nonce),
                                                 field("signature", &T::Signature),
                                                 field("vaultAddress", &T::VaultAddress),
                                                 field("expiresAfter", &T::ExpiresAfter));
};
template <>
struct Record<sandbox::TypeOnly> {
  static constexpr auto fields = std::make_tuple(field("type", &sandbox::TypeOnly::Type));
};
template <>
struct Record<sandbox::Subscription> {
  using T = sandbox::Subscription;
  static constexpr auto fields = std::make_tuple(field("type", &T::Type), field("coin", &T::Coin), field("user", &T::User));
};
template <>
struct Record<sandbox::StreamRequest> {
  using T = sandbox::StreamRequest;
  static constexpr auto fields = std::make_tuple(field("method", &T::Method), field("subscription", &T::Sub));
};
}  // namespace hl

namespace sandbox {

// The second handler decides on a stream handshake: 503 turns it away while refuseStream is set, 0
// lets it through. The position of a coin in the list is its asset number from here on.
Exchange::Exchange(const asio::any_io_executor& ex, std::vector<std::string> coins, unsigned short port)
    : server_(
          ex, [this](const Request& r) { return handle(r); }, [this](const Request&) { return refuseStream ? 503 : 0; },
          [this](std::shared_ptr<WsPeer> p, Request r) { return session(std::move(p), std::move(r)); }, nullptr,
          port),
      coins_(std::move(coins)),
      ex_(ex) {}

// Stored in lower case, because a recovered signer is looked up by exact text.
void Exchange::addAccount(const std::string& address) { accounts_.insert(hl::asciiLower(address)); }

// The order goes straight into the book without matching, so the caller has to pick prices that do
// not cross. Its owner "mm" is no wallet: fill(), orderUpdate() and records() pass over it.
void Exchange::addLiquidity(const std::string& coin, bool isBuy, double px, double sz) {
  books_[coin].push_back({nextOid_++, "mm", coin, isBuy, px, sz, sz, std::nullopt, hl::clock().wallMs()});
}

// An asset number outside the list gives "", which placeOne() answers as an unknown asset. With
// BTC and ETH, 1 is ETH while 2 and -1 give "".
std::string Exchange::coinOf(int64_t asset) const {
  return asset >= 0 && static_cast<size_t>(asset) < coins_.size() ? coins_[static_cast<size_t>(asset)] : "";
}

// Best price first: bids fall, asks rise. Orders at the same price stay separate entries and are
// not added up.
const std::vector<std::pair<double, double>> Exchange::bookSide(const std::string& coin, bool bids) const {
  std::vector<std::pair<double, double>> side;
  if (auto it = books_.find(coin); it != books_.end())
    for (const auto& o : it->second)
      if (o.isBuy == bids) side.emplace_back(o.px, o.sz);
  std::sort(side.begin(), side.end(), [bids](auto a, auto b) { return bids ? a.first > b.first : a.first < b.first; });
  return side;
}

// The weight is worked out before the request is carried out, so it has to cope with bodies that
// answer() will refuse: an unreadable query weighs 20, an unreadable action 1.
int64_t Exchange::weightOf(const Request& req) const {
  TypeOnly t;
  if (std::string(req.target()) == "/info") {
    if (!json::decode(req.body(), t)) return 20;
    for (const char* light : {"l2Book", "allMids", "clearinghouseState", "orderStatus", "spotClearinghouseState",
                              "exchangeStatus"})
      if (t.Type == light) return 2;
    return t.Type == "userRole" ? 60 : 20;
  }
  // The elements of the action: its orders, cancels or modifies.
  PostedAction p;
  if (!json::decode(req.body(), p)) return 1;
  size_t n = 1;
  // The action is tried as each kind that carries a list. One that fits none of them keeps n at 1.
  if (auto o = json::decodeAs<venue::OrderAction>(p.Action.text); o && !o->Orders.empty()) n = o->Orders.size();
  if (auto c = json::decodeAs<venue::CancelAction>(p.Action.text); c && !c->Cancels.empty()) n = c->Cancels.size();
  if (auto m = json::decodeAs<venue::BatchModifyAction>(p.Action.text); m && !m->Modifies.empty()) n = m->Modifies.size();
  // Whole-number division: up to 39 elements weigh 1, 40 to 79 weigh 2, and 80 weigh 3.
  return 1 + static_cast<int64_t>(n / 40);
}

Response Exchange::handle(const Request& req) {
  // A limit of zero switches the accounting off. Otherwise weighed_ holds the accepted requests of
  // the last 60 seconds and weighedSum_ their total, so the two must change together.
  if (weightLimitPerMinute > 0) {
    const auto now = hl::SteadyClock::now();
    while (!weighed_.empty() && now - weighed_.front().first >= std::chrono::seconds(60)) {
      weighedSum_ -= weighed_.front().second;
      weighed_.pop_front();
    }
    const int64_t w = weightOf(req);
    // A refused request is not added to the window, so it uses up none of the allowance. With a
    // limit of 100 and 90 in the window, a weight of 20 is refused while a weight of 2 passes and
    // makes 92.
    if (weighedSum_ + w > weightLimitPerMinute) {
      ++rateLimited;
      return textResponse(req, http::status::too_many_requests, "Too many requests", "text/plain");
    }
    weighed_.emplace_back(now, w);
    weighedSum_ += w;
    weighedTotal += w;
  }
  Response res = answer(req);
  // The round trip played: the request is carried out as it arrives, its answer goes late.
  if (answerDelayMs > 0 && res.find(kDelayHeader) == res.end()) res.set(kDelayHeader, std::to_string(answerDelayMs));
  return res;
}

// status starts at 200, and info() and exchange() change it only where they need another one. Each
// body is recorded before it is looked at, so refused and faulty requests are kept as well.
Response Exchange::answer(const Request& req) {
  std::string path(req.target());
  int status = 200;
  std::string body;
  if (path == "/info") {
    infoBodies.push_back(req.body());
    body = info(req.body(), status);
    TypeOnly t;
    if (json::decode(req.body(), t))
      if (auto d = infoDelayMs.find(t.Type); d != infoDelayMs.end()) {
        auto res = textResponse(req, static_cast<http::status>(status), body);
        res.set(kDelayHeader, std::to_string(d->second));
        return res;
      }
  } else if (path == "/exchange") {
    // The hook runs ahead of the fault check, so a fault it queues already applies to this
    // request.
    if (onExchangeRequest) onExchangeRequest();
    exchangeBodies.push_back(req.body());
    if (!exchangeFaults.empty()) {
      // Each fault serves one request and is then gone. Its process flag decides whether the
      // action takes effect: when set, orders really change although the client gets a late,
      // broken or missing answer.
      Fault f = exchangeFaults.front();
      exchangeFaults.pop_front();
      if (f.process) body = exchange(req.body(), status);
      // The status says success but the body is no JSON, so a client that trusts the status alone
      // trips over it.
      if (f.kind == Fault::Garble) return textResponse(req, http::status::ok, "<html>bad gateway</html>", "text/html");
      if (f.kind == Fault::Gateway)
        return textResponse(req, static_cast<http::status>(f.gatewayStatus), "<html>gateway timeout</html>", "text/html");
      auto res = textResponse(req, static_cast<http::status>(status), body);
      if (f.kind == Fault::Hang) res.set(kHangHeader, "1");
      if (f.kind == Fault::Reset) res.set(kResetHeader, "1");
      if (f.kind == Fault::Delay) res.set(kDelayHeader, std::to_string(f.delayMs));
      return res;
    }
    if (!exchangeScript.empty()) {
      // A scripted answer replaces the work: no order is placed or cancelled, and the nonce is not
      // used up.
      auto s = exchangeScript.front();
      exchangeScript.pop_front();
      return textResponse(req, static_cast<http::status>(s.status), s.body);
    }
    body = exchange(req.body(), status);
  } else {
    return textResponse(req, http::status::not_found, "not found", "text/plain");
  }
  return textResponse(req, static_cast<http::status>(status), body);
}

std::string Exchange::info(const std::string& body, int& status) {
  InfoRequest q;
  if (!json::decode(body, q)) {
    status = 422;
    return "Failed to deserialize the JSON body";
  }
  // A scripted reply stays in force for its type until it is taken out of infoScript, unlike the
  // exchange script, whose entries are used once.
  if (auto it = infoScript.find(q.Type); it != infoScript.end()) {
    status = it->second.status;
    return it->second.body;
  }
  // The coins are listed in the order of coins_, so a client that counts positions arrives at the
  // numbers coinOf() understands.
  if (q.Type == "meta") {
    std::string out = R"({"universe":[)";
    for (size_t i = 0; i < coins_.size(); ++i) out += (i ? "," : "") + (R"({"name":)" + json::encode(coins_[i]).value() + "}");
    return out + "]}";
  }
  std::string user = hl::asciiLower(q.User);
  if (q.Type == "clearinghouseState") {
    // Built from the signed sizes in positions_, with flat coins left out. The account value is a
    // fixed 10000 and does not follow fills or fees.
    venue::WsWebData2 state;
    for (const auto& [coin, szi] : positions_[user]) {
      if (szi == 0) continue;
      venue::WsAssetPosition p;
      p.Type = "oneWay";
      p.Position.Coin = coin;
      p.Position.Szi = num(szi);
      state.AssetPositions.push_back(p);
    }
    state.MarginSummary.AccountValue = "10000";
    state.Withdrawable = "10000";
    return json::encode(state).value();
  }
  if (q.Type == "openOrders") {
    std::vector<venue::WsBasicOrder> out;
    for (const auto& [coin, orders] : books_)
      for (const auto& o : orders)
        if (o.user == user)
          out.push_back({o.coin, o.isBuy ? "B" : "A", num(o.px), num(o.sz), o.oid, o.timestamp, num(o.origSz), o.cloid});
    return json::encode(out).value();
  }
  if (q.Type == "orderStatus") {
    // A text id is compared with the client order id and a number with the exchange's own. An
    // order of another wallet does not match, so it is answered as unknown.
    auto matches = [&](const Order& o) {
      if (o.user != user) return false;
      if (auto* s = q.Oid.str()) return o.cloid && *o.cloid == *s;
      return q.Oid.number() && static_cast<int64_t>(*q.Oid.number()) == o.oid;
    };
    auto answer = [&](const Order& o, const std::string& st) {
      return R"({"status":"order","order":{"order":{"oid":)" + std::to_string(o.oid) + R"(,"coin":")" + o.coin +
             R"(","sz":")" + num(std::max(o.sz, 0.0)) + R"(","origSz":")" + num(o.origSz) + R"("},"status":")" + st +
             R"("}})";
    };
    // Resting orders are searched before closed ones, so when an amended order and its predecessor
    // share a client id, the live one answers.
    for (const auto& [coin, orders] : books_)
      for (const auto& o : orders)
        if (matches(o)) return answer(o, "open");
    // The latest order of a client order id first: an amended order keeps it.
    for (auto o = closed_.rbegin(); o != closed_.rend(); ++o)
      if (matches(*o)) return answer(*o, o->sz > 1e-12 ? "canceled" : "filled");
    return R"({"status":"unknownOid"})";
  }
  status = 422;
  return "unknown info type";
}

// Each kind of action follows the same steps: decode, known signer, nonce, then effect. A refusal
// before the nonce is stored leaves that nonce usable, a later one does not. Refusals at this
// level still carry status 200, with the error in the body.
std::string Exchange::exchange(const std::string& body, int& status) {
  PostedAction p;
  TypeOnly t;
  if (!json::decode(body, p) || !json::decode(p.Action.text, t)) {
    status = 422;
    return "Failed to deserialize the JSON body";
  }
  std::string signer;
  std::vector<std::string> statuses;
  // A signed time limit the request arrived after (late by lateArrivalMs more than it
  // really was) refuses it whole, before its signature is looked at.
  if (p.ExpiresAfter && hl::clock().wallMs() + lateArrivalMs > *p.ExpiresAfter)
    return errorAnswer("Action expired: expiresAfter " + std::to_string(*p.ExpiresAfter));
  if (t.Type == "order") {
    auto a = actionOf<venue::OrderAction>(p, signer);
    if (!a) return errorAnswer("bad order action");
    if (!acceptAnySigner && !accounts_.contains(signer)) return errorAnswer("User or API Wallet " + signer + " does not exist.");
    // Nonces have to rise strictly for each signer. After 100, a request with 100 or 99 is refused
    // and 101 passes; another signer's count is not affected. A signer not seen before starts from
    // 0.
    if (p.Nonce <= lastNonce_[signer]) return errorAnswer("Invalid nonce: duplicate nonce");
    lastNonce_[signer] = p.Nonce;
    lastSigner = signer;
    // The reference points into actions, so nothing may be added to that list while the loop below
    // is filling the entry.
    auto& done = actions.emplace_back(Action{"order", {}});
    for (const auto& w : a->Orders) {
      // An order without a client id is recorded as "", which keeps the number of elements equal
      // to the number of orders sent.
      done.elements.push_back(w.Cloid.value_or(""));
      // Each order gets its own status, so one that is refused does not hold back the rest.
      statuses.push_back(placeOne(signer, w));
    }
    return statusesAnswer("order", statuses);
  }
  if (t.Type == "batchModify") {
    auto a = actionOf<venue::BatchModifyAction>(p, signer);
    if (!a) return errorAnswer("bad modify action");
    if (!acceptAnySigner && !accounts_.contains(signer)) return errorAnswer("User or API Wallet " + signer + " does not exist.");
    if (p.Nonce <= lastNonce_[signer]) return errorAnswer("Invalid nonce: duplicate nonce");
    lastNonce_[signer] = p.Nonce;
    lastSigner = signer;
    auto& done = actions.emplace_back(Action{"batchModify", {}});
    for (const auto& m : a->Modifies) {
      done.elements.push_back(std::to_string(m.Oid));
      auto& book = books_[coinOf(m.Order.Asset)];
      // The owner is compared as well as the number, so a wallet cannot amend an order of somebody
      // else.
      auto it = std::find_if(book.begin(), book.end(), [&](const Order& o) { return o.oid == m.Oid && o.user == signer; });
      if (it == book.end()) {
        statuses.push_back(R"({"error":"Cannot modify canceled or filled order"})");
        continue;
      }
      // The copy has to be taken before erase(), which ends the life of the element the iterator
      // points to. The old order also leaves the book before the new one is matched; if placeOne()
      // then refuses the new one, the old one stays gone.
      Order old = *it;
      book.erase(it);
      old.sz = 0;
      closed_.push_back(old);
      orderUpdate(old, "canceled");
      // The amended order carries the client order id the modify names, if any.
      statuses.push_back(placeOne(signer, m.Order));
    }
    return statusesAnswer("batchModify", statuses);
  }
  if (t.Type == "scheduleCancel") {
    auto a = actionOf<venue::ScheduleCancelAction>(p, signer);
    if (!a) return errorAnswer("bad scheduleCancel action");
    if (!acceptAnySigner && !accounts_.contains(signer)) return errorAnswer("User or API Wallet " + signer + " does not exist.");
    if (p.Nonce <= lastNonce_[signer]) return errorAnswer("Invalid nonce: duplicate nonce");
    lastNonce_[signer] = p.Nonce;
    lastSigner = signer;
    actions.push_back(Action{"scheduleCancel", {a->Time ? std::to_string(*a->Time) : ""}});
    // An action without a time takes the schedule back. Erasing the entry destroys its timer,
    // which ends the pending wait with an error that the handler ignores.
    if (!a->Time) {
      schedules_.erase(signer);
      return R"({"status":"ok","response":{"type":"default"}})";
    }
    // With the clock at 10000, a time of 14999 is refused and 15000 is accepted. The nonce has
    // been stored by now, so a new attempt needs a higher one.
    if (*a->Time < hl::clock().wallMs() + 5000)
      return errorAnswer("Scheduled cancel time too early, must be at least 5 seconds after current time");
    if (firingsToday_[signer] >= 10) return errorAnswer("Too many scheduled cancel triggers today");
    auto& s = schedules_[signer];
    s.at = *a->Time;
    if (!s.timer) s.timer = std::make_unique<asio::steady_timer>(ex_);
    // Setting a new expiry cancels the wait already pending on this timer, so a signer has one
    // live schedule and the latest request decides its time.
    s.timer->expires_after(std::chrono::milliseconds(s.at - hl::clock().wallMs()));
    s.timer->async_wait([this, signer](boost::system::error_code ec) {
      if (!ec) fireScheduledCancel(signer);  // cancelled: replaced, or the exchange is gone
    });
    return R"({"status":"ok","response":{"type":"default"}})";
  }
  if (t.Type == "cancel") {
    auto a = actionOf<venue::CancelAction>(p, signer);
    if (!a) return errorAnswer("bad cancel action");
    if (!acceptAnySigner && !accounts_.contains(signer)) return errorAnswer("User or API Wallet " + signer + " does not exist.");
    if (p.Nonce <= lastNonce_[signer]) return errorAnswer("Invalid nonce: duplicate nonce");
    lastNonce_[signer] = p.Nonce;
    lastSigner = signer;
    auto& done = actions.emplace_back(Action{"cancel", {}});
    for (const auto& c : a->Cancels) {
      done.elements.push_back(std::to_string(c.OrderID));
      auto& book = books_[coinOf(c.Asset)];
      auto it = std::find_if(book.begin(), book.end(), [&](const Order& o) { return o.oid == c.OrderID && o.user == signer; });
      if (it == book.end()) {
        statuses.push_back(R"({"error":"Order was never placed, already canceled, or filled."})");
        continue;
      }
      Order o = *it;
      book.erase(it);
      // The cancelled order keeps its unfilled size in closed_; that remainder is what makes a
      // later status query answer "canceled" and not "filled".
      closed_.push_back(o);
      orderUpdate(o, "canceled");
      statuses.push_back(R"("success")");
    }
    return statusesAnswer("cancel", statuses);
  }
  status = 422;
  return "unknown action type";
}

// Matches a new order against the book at once and keeps, closes or refuses what is left. The
// result is one entry for the statuses list. The caller has checked signature and nonce;
// takeLiquidity() comes here without either.
std::string Exchange::placeOne(const std::string& user, const venue::OrderWire& w) {
  std::string coin = coinOf(w.Asset);
  if (coin.empty()) return R"({"error":"Unknown asset"})";
  double px = std::strtod(w.LimitPx.c_str(), nullptr), sz = std::strtod(w.Size.c_str(), nullptr);
  std::string tif = w.OrderType.Limit ? w.OrderType.Limit->Tif : "Gtc";
  // strtod gives 0 for text that is no number, so unreadable sizes and prices are refused here
  // too.
  if (sz <= 0 || px <= 0) return R"({"error":"Order has invalid size or price."})";
  Order taker{nextOid_++, user, coin, w.IsBuy, px, sz, sz, w.Cloid, hl::clock().wallMs()};
  auto& book = books_[coin];
  // An equal price counts as crossing: a buy at 100 meets an ask at 100, but not one at 101.
  auto crosses = [&](const Order& m) { return m.isBuy != taker.isBuy && (taker.isBuy ? m.px <= px : m.px >= px); };
  // The post-only check stands before the matching loop, so a refused order has traded nothing.
  if (tif == "Alo" && std::any_of(book.begin(), book.end(), crosses))
    return R"({"error":"Post only order would have immediately matched, bbo was 0. asset=)" + std::to_string(w.Asset) + "\"}";
  double filled = 0, notional = 0;
  while (taker.sz > 0) {
    auto best = book.end();
    // Looks for the lowest ask or highest bid within the limit. The comparison is strict, so among
    // equal prices the one found first wins, which is the oldest, since orders are added at the
    // end.
    for (auto it = book.begin(); it != book.end(); ++it)
      if (crosses(*it) && (best == book.end() || (taker.isBuy ? it->px < best->px : it->px > best->px))) best = it;
    if (best == book.end()) break;
    double q = std::min(taker.sz, best->sz);
    // The trade happens at the price of the resting order, so the incoming one may do better than
    // its limit.
    fill(taker, *best, q, best->px);
    filled += q;
    notional += q * best->px;
    if (best->sz <= 1e-12) {  // sizes are sums of decimals in binary floating point
      closed_.push_back(*best);
      book.erase(best);
    }
  }
  // The average is weighted by size: 1 at 100 and 1 at 102 give 202 / 2 = 101.
  std::string avg = filled > 0 ? num(notional / filled) : "0";
  if (taker.sz <= 1e-12) {
    taker.sz = 0;
    closed_.push_back(taker);
    pushPositions(user);
    return R"({"filled":{"totalSz":")" + num(filled) + R"(","avgPx":")" + avg + R"(","oid":)" + std::to_string(taker.oid) + "}}";
  }
  // Whatever an immediate-or-cancel order could not trade goes to closed_ and not into the book. A
  // partial fill is answered as filled with the traded size, and only one without any trade is an
  // error.
  if (tif == "Ioc") {
    closed_.push_back(taker);
    if (filled > 0) {
      pushPositions(user);
      return R"({"filled":{"totalSz":")" + num(filled) + R"(","avgPx":")" + avg + R"(","oid":)" + std::to_string(taker.oid) + "}}";
    }
    return R"({"error":"Order could not immediately match against any resting orders. asset=)" + std::to_string(w.Asset) + "\"}";
  }
  // The rest goes into the book before "open" is pushed, and its size is already reduced by what
  // was traded. The answer says resting even when part of the order was filled on the way in.
  book.push_back(taker);
  orderUpdate(taker, "open");
  if (filled > 0) pushPositions(user);
  std::string resting = R"({"resting":{"oid":)" + std::to_string(taker.oid);
  if (taker.cloid) resting += R"(,"cloid":)" + json::encode(*taker.cloid).value();
  return resting + "}}";
}

// Lowers both sizes and reports to the wallets on either side. The caller takes used-up orders out
// of the book afterwards, since it holds the iterator.
void Exchange::fill(Order& taker, Order& maker, double sz, double px) {
  taker.sz -= sz;
  maker.sz -= sz;
  taker.filled += sz;
  maker.filled += sz;
  int64_t now = hl::clock().wallMs();
  for (Order* o : {&taker, &maker}) {
    if (o->user == "mm") continue;
    bool isTaker = o == &taker;
    // Positions are signed: a buy adds and a sell subtracts, so below zero is short.
    positions_[o->user][o->coin] += o->isBuy ? sz : -sz;
    // The fee is size times price times the rate of that side. For 0.4 at 64000 and a rate of
    // 0.0005 that is 25600 * 0.0005 = 12.8.
    venue::WsFill f{o->coin, num(px), num(sz), o->isBuy ? "B" : "A", now, o->oid, nextTid_++,
                    num(sz * px * (isTaker ? takerFeeRate : makerFeeRate)), "USDC"};
    auto& recent = recentFills_[o->user];
    // The last 100 fills of each wallet are kept for session(), which replays them to a new
    // subscriber, so a fill made while nobody listened can still be learned of.
    recent.push_back(f);
    if (recent.size() > 100) recent.pop_front();
    venue::WsUserFills uf{false, o->user, {f}};
    push(R"({"channel":"userFills","data":)" + json::encode(uf).value() + "}");
    // The resting side gets its order update and positions here. The incoming side may go on to
    // further fills, so placeOne() sends its positions once at the end, and its order update comes
    // when it is used up or rests.
    if (!isTaker) {
      orderUpdate(*o, o->sz <= 1e-12 ? "filled" : "open");
      pushPositions(o->user);
    }
  }
  if (taker.user != "mm" && taker.sz <= 1e-12) orderUpdate(taker, "filled");
}

void Exchange::orderUpdate(const Order& o, const std::string& status) {
  if (o.user == "mm") return;
  // The remaining size is held at zero or above, because repeated subtraction can leave a tiny
  // negative number.
  venue::WsOrder u{{o.coin, o.isBuy ? "B" : "A", num(o.px), num(std::max(o.sz, 0.0)), o.oid, o.timestamp,
                    num(o.origSz), o.cloid},
                   status, hl::clock().wallMs()};
  push(R"({"channel":"orderUpdates","data":[)" + json::encode(u).value() + R"(],"user":")" + o.user + "\"}");
}

// Takes the state from info(), so stream and query tell the same story; a reply scripted for
// clearinghouseState therefore shows up on the stream as well.
void Exchange::pushPositions(const std::string& user) {
  int st = 200;
  std::string state = info(R"({"type":"clearinghouseState","user":")" + user + "\"}", st);
  push(R"({"channel":"clearinghouseState","data":{"clearinghouseState":)" + state + R"(,"user":")" + user + "\"}}");
}

void Exchange::pushBook(const std::string& coin) {
  venue::L2Book b;
  b.Coin = coin;
  b.Time = hl::clock().wallMs();
  b.Levels.resize(2);
  // Levels[0] holds the bids and Levels[1] the asks, each with its best price first. Every order
  // forms a level of its own with a count of 1.
  for (int side = 0; side < 2; ++side)
    for (auto [px, sz] : bookSide(coin, side == 0)) b.Levels[side].push_back({1, px, sz});
  push(R"({"channel":"l2Book","data":)" + json::encode(b).value() + "}");
}

void Exchange::setAssetCtx(const std::string& coin, const std::string& funding, const std::string& oraclePx) {
  std::string ctx = R"({"funding":)" + json::encode(funding).value() + R"(,"openInterest":"1000","markPx":"100")";
  if (!oraclePx.empty()) ctx += R"(,"oraclePx":)" + json::encode(oraclePx).value();
  ctx += "}";
  // The whole message is stored, not just sent, so that session() can repeat it to a client that
  // subscribes later.
  assetCtx_[coin] = R"({"channel":"activeAssetCtx","data":{"coin":)" + json::encode(coin).value() + R"(,"ctx":)" + ctx + "}}";
  push(assetCtx_[coin]);
}

// Lists the orders of the wallets, resting and closed together, in the order of their numbers. A
// closed order is judged by its filled amount and not by its remaining size, which batchModify
// sets to zero on the order it replaces.
std::vector<Exchange::Record> Exchange::records() const {
  std::vector<Record> out;
  auto add = [&](const Order& o, bool open) {
    if (o.user == "mm") return;
    out.push_back({o.oid, o.user, o.coin, o.cloid, o.origSz, o.filled,
                   open ? "open" : o.filled >= o.origSz - 1e-12 ? "filled" : "canceled"});
  };
  for (const auto& [coin, orders] : books_)
    for (const auto& o : orders) add(o, true);
  for (const auto& o : closed_) add(o, false);
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.oid < b.oid; });
  return out;
}

// Trades as the outside party "mm", without signature or nonce. As an immediate-or-cancel order it
// leaves nothing in the book. An unlisted coin gets a number past the end of the list, so
// placeOne() refuses it and nothing happens.
void Exchange::takeLiquidity(const std::string& coin, bool isBuy, double px, double sz) {
  auto at = std::find(coins_.begin(), coins_.end(), coin);
  venue::OrderWire w;
  w.Asset = at - coins_.begin();
  w.IsBuy = isBuy;
  w.LimitPx = num(px);
  w.Size = num(sz);
  w.OrderType.Limit = venue::OrderWireTypeLimit{"Ioc"};
  placeOne("mm", w);
}

void Exchange::pushStates() {
  for (const auto& [user, coins] : positions_) pushPositions(user);
}

// Overwrites the size without telling any session; pushStates() sends it out afterwards.
void Exchange::setPosition(const std::string& user, const std::string& coin, double szi) {
  positions_[hl::asciiLower(user)][coin] = szi;
}

// Goes to each open session whatever it subscribed to, so a client has to sort messages by channel
// and user.
void Exchange::push(const std::string& text) {
  for (auto& s : sessions_) s->peer->send(text);
}

// Only closes the peers. A session leaves the list when its own read ends, so sessions() drops to
// zero some time after this returns.
void Exchange::dropConnections() {
  for (auto& s : sessions_) s->peer->close();
}

awaitable<void> Exchange::session(std::shared_ptr<WsPeer> peer, Request) {
  auto s = std::make_shared<Session>(Session{peer});
  // Listed before the first read, so pushes reach a client from the moment it connects. The same
  // pointer takes it off the list when the loop ends.
  sessions_.push_back(s);
  while (auto msg = co_await peer->read()) {
    // Frames are recorded before decoding, so unreadable ones are kept too, though they get no
    // answer.
    streamFrames.push_back(*msg);
    StreamRequest r;
    if (!json::decode(*msg, r)) continue;
    if (r.Method == "ping") peer->send(R"({"channel":"pong"})");
    // As the venue does, a new asset-context subscriber hears the coin's context at once.
    if (r.Method == "subscribe" && r.Sub.Type == "activeAssetCtx")
      if (auto it = assetCtx_.find(r.Sub.Coin); it != assetCtx_.end()) peer->send(it->second);
    // As the venue does, a fills subscriber first hears the wallet's recent fills.
    if (r.Method == "subscribe" && r.Sub.Type == "userFills") {
      const std::string user = hl::asciiLower(r.Sub.User);
      // The leading true marks a replay of earlier fills, where fill() sends false for a new one.
      // A wallet without fills gets an empty list, not silence.
      venue::WsUserFills snap{true, user, {}};
      if (auto it = recentFills_.find(user); it != recentFills_.end()) snap.Fills.assign(it->second.begin(), it->second.end());
      peer->send(R"({"channel":"userFills","data":)" + json::encode(snap).value() + "}");
    }
  }
  std::erase(sessions_, s);
}

std::map<std::string, int64_t> Exchange::scheduledCancels() const {
  std::map<std::string, int64_t> out;
  for (const auto& [user, s] : schedules_) out[user] = s.at;
  return out;
}

// The name is used after the schedule has been erased, so it must not be a reference to the key in
// schedules_; the timer's handler passes its own copy.
void Exchange::fireScheduledCancel(const std::string& user) {
  auto s = schedules_.find(user);
  // A wait that had already finished may still call in after its schedule was replaced or removed.
  // A missing entry or a time still ahead means there is nothing to do yet.
  if (s == schedules_.end() || s->second.at > hl::clock().wallMs()) return;
  // A schedule fires once and is gone; the wallet has to ask for a new one. The count raised next
  // is what exchange() holds against its limit of 10.
  schedules_.erase(s);
  ++firingsToday_[user];
  ++scheduledCancelFirings;
  for (auto& [coin, book] : books_) {
    for (auto it = book.begin(); it != book.end();) {
      if (it->user != user) {
        ++it;
        continue;
      }
      // As with a cancel, the order is copied before erase() destroys it, and the iterator goes on
      // from what erase() returns. Orders of other wallets are stepped over and stay in the book.
      Order o = *it;
      it = book.erase(it);
      closed_.push_back(o);
      orderUpdate(o, "scheduledCancel");
    }
  }
}

}  // namespace sandbox
