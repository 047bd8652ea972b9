#include "venue/stream.hpp"

#include <array>
#include <cstring>

#include "core/backoff.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/ticker.hpp"

namespace hl::venue {
namespace {

constexpr auto kLongLivedLink = std::chrono::seconds(10);
constexpr size_t kUsualDepth = 20;  // levels a side in the venue's book messages

// Each channel's message, read straight from the whole text.
struct ChannelOnly {
  std::string Channel;
  JsonValue User;  // text, or absent for every wallet; any other kind is not for us
};
struct BookMessage {
  L2Book Data;
};
struct OrderUpdatesMessage {
  std::vector<WsOrder> Data;
  JsonValue User;
};
struct UserFillsMessage {
  WsUserFills Data;
};
struct ClearinghouseData {
  WsWebData2 ClearinghouseState;
  std::string User;
};
struct ClearinghouseMessage {
  ClearinghouseData Data;
};
struct SpotData {
  WsSpotState SpotState;
  std::string User;
};
struct SpotMessage {
  SpotData Data;
};
struct AssetCtx {
  std::string Funding;
  std::optional<std::string> OraclePx;
};
struct AssetCtxData {
  std::string Coin;
  AssetCtx Ctx;
};
struct AssetCtxMessage {
  AssetCtxData Data;
};

bool sameWallet(std::string_view a, std::string_view b) { return json::keyEqualFold(a, b); }

template <class T, class V>
void deliver(std::vector<hlWS::Sub<T>>& subs, const std::string& user, const V& value) {
  for (auto& s : subs)
    if (user.empty() || sameWallet(s.wallet, user)) trySend(*s.q, T(value));
}

template <class T>
std::string walletList(const std::vector<hlWS::Sub<T>>& subs) {
  std::string s = "[";
  for (size_t i = 0; i < subs.size(); ++i) s += (i ? " " : "") + subs[i].wallet;
  return s + "]";
}

}  // namespace
}  // namespace hl::venue

namespace hl {
#define HL_MSG(T, ...)                                           \
  template <>                                                    \
  struct Record<venue::T> {                                      \
    using R = venue::T;                                          \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }
HL_MSG(ChannelOnly, field("channel", &R::Channel), field("user", &R::User));
HL_MSG(BookMessage, field("data", &R::Data, kRequired));
HL_MSG(OrderUpdatesMessage, field("data", &R::Data, kRequired), field("user", &R::User));
HL_MSG(UserFillsMessage, field("data", &R::Data, kRequired));
HL_MSG(ClearinghouseData, field("clearinghouseState", &R::ClearinghouseState), field("user", &R::User));
HL_MSG(ClearinghouseMessage, field("data", &R::Data, kRequired));
HL_MSG(SpotData, field("spotState", &R::SpotState), field("user", &R::User));
HL_MSG(SpotMessage, field("data", &R::Data, kRequired));
HL_MSG(AssetCtx, field("funding", &R::Funding), field("oraclePx", &R::OraclePx));
HL_MSG(AssetCtxData, field("coin", &R::Coin), field("ctx", &R::Ctx));
HL_MSG(AssetCtxMessage, field("data", &R::Data, kRequired));
#undef HL_MSG
}  // namespace hl

namespace hl::venue {
namespace {

namespace od = simdjson::ondemand;

// Each key of the object once, each exactly one of `keys`: the index of each, in order;
// false at the first key that is not one of them or comes twice.
template <size_t N, class F>
bool eachKnownField(od::object obj, const std::array<std::string_view, N>& keys, F&& onField) {
  std::array<bool, N> seen{};
  for (auto f : obj) {
    od::raw_json_string key;
    if (f.key().get(key)) return false;
    size_t i = 0;
    while (i < N && !key.unsafe_is_equal(keys[i])) ++i;
    if (i == N || seen[i]) return false;
    seen[i] = true;
    od::value v;
    if (f.value().get(v) || !onField(i, v)) return false;
  }
  return true;
}

// Text without escapes, in place; false for anything else.
bool plainText(od::value& v, std::string_view& out) {
  od::raw_json_string raw;
  if (v.get_raw_json_string().get(raw)) return false;
  const char* start = raw.raw();
  const char* end = start;
  while (*end != '"' && *end != '\\') ++end;  // the parser has found the closing quote
  if (*end != '"') return false;
  out = std::string_view(start, static_cast<size_t>(end - start));
  return true;
}

// The levels exactly as the venue writes them, without spaces:
// [[{"px":"…","sz":"…","n":N},…],[…]], read byte by byte with nothing but the numbers
// decoded. False at the first byte of any other form; the caller then reads the message
// in a more general way.
class CompactLevels {
 public:
  explicit CompactLevels(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(std::vector<std::vector<L2Level>>& sides) {
    sides.clear();
    sides.reserve(2);
    if (!take('[')) return false;
    if (take(']')) return rest();
    do {
      auto& row = sides.emplace_back();
      row.reserve(kUsualDepth);
      if (!take('[')) return false;
      if (take(']')) continue;
      do {
        L2Level& l = row.emplace_back();
        if (!literal(R"({"px":")") || !decimal(l.Px) || !literal(R"(,"sz":")") || !decimal(l.Sz) ||
            !literal(R"(,"n":)") || !count(l.N) || !take('}'))
          return false;
      } while (take(','));
      if (!take(']')) return false;
    } while (take(','));
    return take(']') && rest();
  }

 private:
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view s) {
    if (static_cast<size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }
  // Decimal text up to its closing quote, which is consumed.
  bool decimal(double& out) {
    const char* start = p_;
    while (p_ != end_ && *p_ != '"' && *p_ != '\\') ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    auto d = parseDecimal(std::string_view(start, static_cast<size_t>(p_ - start)));
    ++p_;
    if (!d) return false;
    out = *d;
    return true;
  }
  // A JSON integer that is not negative, of at most 18 digits.
  bool count(int64_t& out) {
    const char* start = p_;
    int64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9' && p_ - start < 18) v = v * 10 + (*p_++ - '0');
    const auto n = p_ - start;
    if (n == 0 || (n > 1 && *start == '0') || (p_ != end_ && *p_ >= '0' && *p_ <= '9')) return false;
    out = v;
    return true;
  }
  // What follows the closing bracket, up to the next token, is white space only.
  bool rest() {
    for (; p_ != end_; ++p_)
      if (*p_ != ' ' && *p_ != '\t' && *p_ != '\n' && *p_ != '\r') return false;
    return true;
  }

  const char* p_;
  const char* end_;
};

// A book message in the venue's own shape, read without the general record reader:
// {"channel":"l2Book","data":{"coin":"…","time":N,"levels":[[{"px":"…","sz":"…","n":N},…],…]}}
// with each key exactly so and once, and the levels without spaces. Anything else
// (another channel, another key, a key in other letter case, an escape, a null, a number
// where text belongs, trailing bytes) gives up, and the general reader reads the message
// again and decides what it means.
bool readBookFast(od::document& doc, L2Book& out) {
  static constexpr std::array<std::string_view, 2> kTop{"channel", "data"};
  static constexpr std::array<std::string_view, 3> kData{"coin", "time", "levels"};
  auto levels = [&](od::value& v) {
    od::array sides;
    if (v.get_array().get(sides)) return false;
    std::string_view text;
    if (sides.raw_json().get(text)) return false;
    return CompactLevels(text).read(out.Levels);
  };
  auto data = [&](od::value& v) {
    od::object o;
    if (v.get_object().get(o)) return false;
    return eachKnownField(o, kData, [&](size_t k, od::value& f) {
      if (k == 0) {
        std::string_view coin;
        if (f.get_string().get(coin)) return false;
        out.Coin.assign(coin);
        return true;
      }
      if (k == 1) return !f.get_int64().get(out.Time);
      return levels(f);
    });
  };
  doc.rewind();
  od::object root;
  bool sawData = false;
  if (doc.get_object().get(root)) return false;
  bool ok = eachKnownField(root, kTop, [&](size_t k, od::value& v) {
    if (k == 0) {
      std::string_view channel;
      return plainText(v, channel) && channel == "l2Book";
    }
    sawData = true;
    return data(v);
  });
  return ok && sawData && doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

void hlWS::dispatch(std::string& message) {
  // One parse: a book in the venue's own shape straight away; otherwise the channel,
  // then the same document as that channel's record.
  simdjson::ondemand::document doc;
  auto in = json::padded(message);
  if (json::parser().iterate(in).get(doc)) return;
  auto deliverBook = [&](L2Book&& book) {
    if (auto it = l2BookChs_.find(book.Coin); it != l2BookChs_.end()) trySend(*it->second, std::move(book));
  };
  if (L2Book book; readBookFast(doc, book)) {
    deliverBook(std::move(book));
    return;
  }
  // A malformed document is abandoned at its first error and cannot be rewound: the
  // general reader starts from a fresh parse.
  if (json::parser().iterate(in).get(doc)) return;
  ChannelOnly head;
  if (!json::readDocument(doc, head)) return;
  if (!head.User.isNull() && !head.User.str()) return;
  const std::string& ch = head.Channel;
  if (ch == "l2Book") {
    BookMessage m;
    if (auto r = json::readDocument(doc, m); !r) {
      logf("hl_ws: l2Book parse: %v", r.error());
      return;
    }
    deliverBook(std::move(m.Data));
  } else if (ch == "orderUpdates" && !orderSubs_.empty()) {
    OrderUpdatesMessage m;
    if (auto r = json::readDocument(doc, m); !r) {
      logf("hl_ws: orderUpdates parse: %v", r.error());
      return;
    }
    if (!m.Data.empty()) deliver(orderSubs_, m.User.str() ? *m.User.str() : std::string(), m.Data);
  } else if (ch == "userFills" && !fillSubs_.empty()) {
    UserFillsMessage m;
    if (auto r = json::readDocument(doc, m); !r) {
      logf("hl_ws: userFills parse: %v", r.error());
      return;
    }
    // A snapshot goes on even when empty: it tells the account a subscription (re)started.
    if (m.Data.IsSnapshot || !m.Data.Fills.empty()) deliver(fillSubs_, m.Data.User, m.Data);
  } else if (ch == "clearinghouseState" && !positionSubs_.empty()) {
    ClearinghouseMessage m;
    if (auto r = json::readDocument(doc, m); !r) {
      logf("hl_ws: clearinghouseState parse: %v", r.error());
      return;
    }
    deliver(positionSubs_, m.Data.User, m.Data.ClearinghouseState);
  } else if (ch == "spotState" && !spotSubs_.empty()) {
    SpotMessage m;
    if (auto r = json::readDocument(doc, m); !r) {
      logf("hl_ws: spotState parse: %v", r.error());
      return;
    }
    deliver(spotSubs_, m.Data.User, m.Data.SpotState);
  } else if (ch == "activeAssetCtx" && funding_) {
    AssetCtxMessage m;
    if (!json::readDocument(doc, m)) return;
    auto rate = parseDecimal(m.Data.Ctx.Funding);
    if (!rate) return;
    // The last configured entry of a coin names its hub symbol.
    const config::SymbolConfig* sym = nullptr;
    for (const auto& s : cfg_.Symbols)
      if (s.Coin == m.Data.Coin) sym = &s;
    if (!sym) return;
    double oracle = m.Data.Ctx.OraclePx ? parseDecimal(*m.Data.Ctx.OraclePx).value_or(0) : 0;
    (*funding_)[sym->Symbol] = positions::fundingInfo{*rate, oracle > 0 ? oracle : 0};
  }
}

awaitable<Result<void>> hlWS::writeJSON(const JsonObject& value) {
  if (!conn_) co_return fail("not connected");
  std::string text;
  json::write(text, value);
  text += '\n';
  co_return co_await conn_->write(background(stop_), text);
}

awaitable<Result<void>> hlWS::resubscribeAll() {
  auto sub = [](JsonObject subscription) {
    JsonObject m;
    m["method"] = JsonValue(std::string("subscribe"));
    m["subscription"] = JsonValue(std::move(subscription));
    return m;
  };
  for (const char* type : {"l2Book", "activeAssetCtx"}) {
    for (const auto& [coin, q] : l2BookChs_) {
      JsonObject s;
      s["type"] = JsonValue(std::string(type));
      s["coin"] = JsonValue(coin);
      if (auto r = co_await writeJSON(sub(std::move(s))); !r) co_return failWrap(format("%s %s", type, coin), r.error());
    }
  }
  // Each wallet once per kind, by exact text.
  auto wallets = [](const auto& subs) {
    std::vector<std::string> out;
    for (const auto& s : subs)
      if (std::find(out.begin(), out.end(), s.wallet) == out.end()) out.push_back(s.wallet);
    return out;
  };
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {"orderUpdates", wallets(orderSubs_)},
      {"userFills", wallets(fillSubs_)},
      {"clearinghouseState", wallets(positionSubs_)},
      {"spotState", wallets(spotSubs_)},
  };
  for (const auto& [type, list] : rows) {
    for (const auto& wallet : list) {
      JsonObject s;
      s["type"] = JsonValue(std::string(type));
      s["user"] = JsonValue(wallet);
      if (std::string_view(type) == "spotState") s["isPortfolioMargin"] = JsonValue(false);
      if (auto r = co_await writeJSON(sub(std::move(s))); !r) co_return failWrap(format("%s %s", type, wallet), r.error());
    }
  }
  co_return Result<void>{};
}

std::string hlWS::connectedLine() const {
  std::string books = "[";
  bool first = true;
  for (const auto& [coin, q] : l2BookChs_) {
    books += (first ? "" : " ") + coin;
    first = false;
  }
  books += "]";
  return format("hl_ws: connected — l2Book=%s orderUpdates=%s userFills=%s clearinghouseState=%s spotState=%s", books,
                walletList(orderSubs_), walletList(fillSubs_), walletList(positionSubs_), walletList(spotSubs_));
}

awaitable<void> hlWS::keepAlive(StopSignal& linkDone) {
  for (;;) {
    auto r = co_await (clock().sleepFor(stop_, keepAliveEvery) || linkDone.wait());
    if (r.index() != 0 || !std::get<0>(r) || linkDone.stopped()) co_return;
    JsonObject ping;
    ping["method"] = JsonValue(std::string("ping"));
    if (auto w = co_await writeJSON(ping); !w) {
      logf("hl_ws: ping: %v", w.error());
      if (conn_) conn_->close();
      co_return;
    }
  }
}

awaitable<Result<void>> hlWS::readPump() {
  while (!stop_.stopped()) {
    auto msg = co_await conn_->read(background(stop_), SteadyClock::now() + readTimeout);
    if (!msg) {
      if (stop_.stopped()) co_return Result<void>{};
      co_return failWrap("read", msg.error());
    }
    dispatch(*msg);
  }
  co_return Result<void>{};
}

awaitable<Result<void>> hlWS::hlConnect() {
  auto dialed = co_await net::WsConn::dial(background(stop_), cfg_.HLWSURL, {});
  if (!dialed) co_return failWrap("dial", dialed.error());
  conn_ = std::move(*dialed);
  StopSignal linkDone(co_await asio::this_coro::executor);
  Result<void> result;
  if (auto r = co_await resubscribeAll(); !r) {
    result = failWrap("resubscribe", r.error());
  } else {
    logLine(connectedLine());
    publishStatus("connected");
    auto pump = [&]() -> awaitable<Result<void>> {
      auto r = co_await readPump();
      linkDone.stop();
      co_return r;
    };
    result = co_await (pump() && keepAlive(linkDone));
  }
  linkDone.stop();
  auto conn = std::move(conn_);  // writes from now on find no link
  conn->close();
  co_return result;
}

awaitable<void> hlWS::run() {
  publishStatus("reconnecting");
  // The republisher lives exactly as long as the reconnect loop.
  co_await (reconnectLoop() && runStatusRepublisher());
}

awaitable<void> hlWS::reconnectLoop() {
  Backoff backoff(cfg_.ReconnectBaseMs, cfg_.ReconnectMaxMs);
  while (!stop_.stopped()) {
    auto started = clock().now();
    auto r = co_await hlConnect();
    if (stop_.stopped()) co_return;
    if (clock().now() - started > kLongLivedLink) backoff.reset();
    if (!r) {
      logf("hl_ws: %v — reconnecting in %dms", r.error(), backoff.current());
      publishStatus("reconnecting");
    }
    if (!co_await backoff.wait(stop_)) co_return;
  }
}

void hlWS::publishStatus(std::string_view status) {
  if (status_ == status) return;
  status_ = status;
  statusSince_ = clock().wallNs();
  if (onLink) onLink(status_ == "connected");
  sendStatusEnvelope(status_, statusSince_);
}

void hlWS::republishStatus() {
  if (!status_.empty()) sendStatusEnvelope(status_, statusSince_);
}

void hlWS::sendStatusEnvelope(const std::string& status, int64_t since) {
  if (!send_) return;
  // A whole state: the newest replaces an unsent older one, and nothing here ever waits.
  hub::sendStateEnv(stop_, *send_, hub::NewVenueStatusEvent(cfg_.Name, cfg_.Venue, status, since));
}

awaitable<void> hlWS::runStatusRepublisher() {
  Ticker ticker(republishEvery);
  while (co_await ticker.tick(stop_)) republishStatus();
}

}  // namespace hl::venue
