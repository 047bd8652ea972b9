// The exchange's REST side against the simulated exchange on loopback: /info
// questions, and signed orders that the exchange checks and books.

#include <gtest/gtest.h>


#include "config/config.hpp"
#include "core/json.hpp"
#include "sandbox/exchange.hpp"
#include "support/loop.hpp"
#include "venue/budget.hpp"
#include "venue/exchange.hpp"

namespace hl::venue {
namespace {

using namespace std::chrono_literals;

// Drives the REST calls end to end: a test builds a Venue, seeds or scripts its simulated
// exchange, and awaits requests in a coroutine on the loop they share. A reply put in infoScript
// answers its question type until it is replaced or erased, while replies pushed to exchangeScript
// are used up one per signed request. Bodies the exchange recorded are compared as text, which
// pins the wire format as well as the results. The request budget is reached through
// venue::budget() and not through the Venue, so a test that changes its limit has to put it back.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Member order matters here: ioc comes first because the members after it take its executor, and
// it is destroyed last. key precedes wallet, which is derived from its address, and signer, which
// keeps a pointer into it.
struct Venue {
  asio::io_context ioc;
  sandbox::Exchange exch{ioc.get_executor()};
  StopSignal stop{ioc.get_executor()};
  net::HttpClient http{ioc.get_executor()};
  config::Config cfg = config::defaults();
  config::KeyInfo key = config::keyFromHex(kKey).value();
  std::string wallet = eip55(key.address);
  Signer signer{&key.key, ""};

  Venue() {
    cfg.HLRestURL = exch.restURL();
    // Half a percent sets the market order prices checked below: a buy against an ask of 100 goes
    // out at 100 * 1.005 = 100.5, a sell against a bid of 100 at 99.5.
    cfg.SlippagePct = 0.5;
    // Without this the exchange would refuse the signed orders, as the test with an unknown key
    // shows.
    exch.addAccount(wallet);
  }
  // Each call starts a new five seconds, so the many requests of one test do not eat into each
  // other's time.
  Ctx ctx() { return background(stop).withTimeout(5s); }
};

TEST(VenueInfo, Questions) {
  Venue v;
  test::runAsync(v.ioc, [&]() -> awaitable<void> {
    // The fallback -1 is no valid index, so a failed fetch cannot pass for an answer.
    EXPECT_EQ((co_await fetchAssetIndex(v.http, v.ctx(), v.cfg.HLRestURL, "ETH")).value_or(-1), 1);
    auto lower = co_await fetchAssetIndex(v.http, v.ctx(), v.cfg.HLRestURL, "btc");
    EXPECT_EQ(lower ? "" : lower.error().msg, "coin \"btc\" not found in universe");
    // SOL is listed twice, at positions 1 and 2; the first match gives the index.
    v.exch.infoScript["meta"] = {200, R"({"universe":[{"name":"X"},{"name":"SOL"},{"name":"SOL"}]})"};
    EXPECT_EQ((co_await fetchAssetIndex(v.http, v.ctx(), v.cfg.HLRestURL, "SOL")).value_or(-1), 1);
    // Rate limited: nothing was carried out, so the question is asked again after the
    // query rank's back-off (1 s, then 2 s, each ±20 %) until it is answered.
    v.exch.infoScript["meta"] = {429, "  slow down \n"};
    // Taken before the request starts, so the checks below count only the attempts of this one
    // question.
    const size_t asked = v.exch.infoBodies.size();
    const auto t0 = SteadyClock::now();
    bool limitedDone = false;
    // Run as a separate coroutine because the body has to change the scripted reply while the
    // fetch is still backing off. It refers to locals of this body, which therefore waits for
    // limitedDone before going on.
    asio::co_spawn(v.ioc, [&]() -> awaitable<void> {
      auto limited = co_await fetchAssetIndex(v.http, v.ctx(), v.cfg.HLRestURL, "ETH");
      EXPECT_EQ(limited.value_or(-1), 1);
      limitedDone = true;
    }, asio::detached);
    co_await test::eventually([&] { return v.exch.infoBodies.size() == asked + 2; }, 5000ms);
    // The second attempt comes after the first back-off, which is at least 1 s less 20 %, or 800
    // ms.
    EXPECT_GE(SteadyClock::now() - t0, 800ms);
    // The fetch is now in its second back-off, at least 1.6 s long, so there is time to remove the
    // script. The third attempt then gets the exchange's own answer, where ETH has index 1.
    v.exch.infoScript.erase("meta");
    co_await test::eventually([&] { return limitedDone; }, 5000ms);
    EXPECT_EQ(v.exch.infoBodies.size(), asked + 3);
    EXPECT_EQ(venue::budget().counts().limited[size_t(venue::Rank::query)], 2u);
    v.exch.infoScript["meta"] = {500, ""};
    auto empty = co_await fetchAssetIndex(v.http, v.ctx(), v.cfg.HLRestURL, "SOL");
    EXPECT_EQ(empty ? "" : empty.error().msg, "meta: HTTP 500: ");
    // Valid JSON of the wrong shape is a parse error too. Only the prefix is compared, since the
    // rest is the parser's wording.
    v.exch.infoScript["meta"] = {200, "[1,2]"};
    auto bad = co_await fetchAssetIndex(v.http, v.ctx(), v.cfg.HLRestURL, "SOL");
    EXPECT_TRUE(!bad && bad.error().msg.starts_with("meta parse: "));

    // An account without a position in the coin has size 0, which is an answer and not an error;
    // hence the fallback of -1.
    EXPECT_EQ((co_await fetchSignedPositionSize(v.http, v.ctx(), v.cfg.HLRestURL, v.wallet, "BTC")).value_or(-1), 0);
    v.exch.infoScript["clearinghouseState"] = {
        200, R"({"assetPositions":[{"position":{"coin":"ETH","szi":"-1.5"}},{"position":{"coin":"BTC","szi":""}}]})"};
    EXPECT_EQ((co_await fetchSignedPositionSize(v.http, v.ctx(), v.cfg.HLRestURL, v.wallet, "ETH")).value_or(0), -1.5);
    // An empty size must fail: read as 0, it would look like a flat position.
    auto szi = co_await fetchSignedPositionSize(v.http, v.ctx(), v.cfg.HLRestURL, v.wallet, "BTC");
    EXPECT_EQ(szi ? "" : szi.error().msg, "clearinghouseState: parse szi \"\": invalid syntax");

    // The outer status decides. The reply also carries an order with oid 5, yet Oid stays 0
    // because the exchange said it does not know the order.
    v.exch.infoScript["orderStatus"] = {200, R"({"status":"unknownOid","order":{"order":{"oid":5},"status":"open"}})"};
    auto unknown = co_await queryOrderStatus(v.http, v.ctx(), v.cfg.HLRestURL, v.wallet, int64_t{5});
    EXPECT_TRUE(unknown && unknown->Status == "unknownOid" && unknown->Oid == 0);
    // With the outer status "order", the result takes the status inside, here "filled". The id
    // asked for is a string this time, which the body check at the end expects in quotes, unlike
    // the number 5.
    v.exch.infoScript["orderStatus"] = {200, R"({"status":"order","order":{"order":{"oid":77},"status":"filled"}})"};
    auto known = co_await queryOrderStatus(v.http, v.ctx(), v.cfg.HLRestURL, v.wallet, std::string("0xabc"));
    EXPECT_TRUE(known && known->Status == "filled" && known->Oid == 77);
    // Claiming an order without including one is treated as not knowing it.
    v.exch.infoScript["orderStatus"] = {200, R"({"status":"order"})"};
    auto noOrder = co_await queryOrderStatus(v.http, v.ctx(), v.cfg.HLRestURL, v.wallet, int64_t{5});
    EXPECT_TRUE(noOrder && noOrder->Status == "unknownOid");

    v.exch.infoScript["openOrders"] = {200, "null"};
    auto none = co_await fetchOpenOrders(v.http, v.ctx(), v.cfg.HLRestURL, v.wallet);
    EXPECT_TRUE(none && none->empty());
  });
  const auto& bodies = v.exch.infoBodies;
  EXPECT_EQ(bodies.front(), R"({"type":"meta"})");
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), R"({"oid":5,"type":"orderStatus","user":")" + v.wallet + "\"}"),
            bodies.end());
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), R"({"oid":"0xabc","type":"orderStatus","user":")" + v.wallet + "\"}"),
            bodies.end());
}

TEST(VenueExchange, SignedOrdersAreBookedFilledModifiedAndCancelled) {
  Venue v;
  v.exch.addLiquidity("BTC", false, 100, 1);   // an ask
  v.exch.addLiquidity("BTC", true, 99, 1);     // a bid
  // Bids come first, then asks, with the price in the middle of each level. It repeats the
  // liquidity added above because placeOrder prices a market order from the book it is handed,
  // while the exchange matches against its own.
  L2Book book{"BTC", {{{1, 99, 1}}, {{1, 100, 1}}}, 0};
  test::runAsync(v.ioc, [&]() -> awaitable<void> {
    // The price is cut to five significant digits on the wire, 95.123456 becoming 95.123. That is
    // below the ask of 100, so the order rests.
    OrderRequest limit{"BTC", true, 95.123456, 0.25, std::string("0x0000000000000000000000000000abcd"), false, false};
    auto rest = co_await placeOrder(v.http, v.ctx(), v.cfg, v.signer, 0, limit, nullptr);
    EXPECT_TRUE(rest && rest->Status == "resting" && rest->AvgPx == 0 && rest->FilledSz == 0);
    EXPECT_EQ(v.exch.lastSigner, "0x" + toHex(v.key.address));  // the signature recovers to the account

    OrderRequest market{"BTC", true, 0, 0.4, std::nullopt, false, true};  // post-only is ignored for market orders
    // The price sent is only a bound: at 100.5 the order crosses the ask at 100 and fills there,
    // all 0.4 of the 1 on offer.
    auto filled = co_await placeOrder(v.http, v.ctx(), v.cfg, v.signer, 0, market, &book);
    EXPECT_TRUE(filled && filled->Status == "filled" && filled->AvgPx == 100 && filled->FilledSz == 0.4)
        << (filled ? filled->Status : filled.error().msg);

    if (rest) {
      // A modify replaces the order and returns a new id. The old id is dead from then on, which
      // the second modify below relies on.
      auto moved = co_await modifyOrder(v.http, v.ctx(), v.cfg, v.signer, 0, rest->Oid, true, 96, 0.3, false, false);
      EXPECT_TRUE(moved && *moved != rest->Oid);
      if (moved) {
        EXPECT_TRUE(co_await cancelOrder(v.http, v.ctx(), v.cfg, v.signer, 0, *moved));
      }
      auto gone = co_await modifyOrder(v.http, v.ctx(), v.cfg, v.signer, 0, rest->Oid, true, 96, 0.3, false, false);
      EXPECT_EQ(gone ? "" : gone.error().msg, "modify rejected: Cannot modify canceled or filled order");
    }
    // A cancel whose own status is an error did not cancel anything.
    auto refusedCancel = co_await cancelOrder(v.http, v.ctx(), v.cfg, v.signer, 0, 424242);
    EXPECT_EQ(refusedCancel ? "" : refusedCancel.error().msg,
              "cancel rejected: Order was never placed, already canceled, or filled.");

    // The market order left 0.6 of the ask at 100, so a buy at 101 would still match at once and
    // post-only has to refuse it.
    OrderRequest alo{"BTC", true, 101, 0.1, std::nullopt, false, true};
    auto refused = co_await placeOrder(v.http, v.ctx(), v.cfg, v.signer, 0, alo, nullptr);
    EXPECT_TRUE(!refused && refused.error().msg.starts_with("order rejected: Post only order would have immediately matched"));
  });
  // An assertion and not an expectation, because the lines below index the first two bodies.
  ASSERT_GE(v.exch.exchangeBodies.size(), 2u);
  const std::string& first = v.exch.exchangeBodies[0];
  // Compared only up to the nonce, as what follows changes from run to run.
  EXPECT_TRUE(first.starts_with(R"({"action":{"type":"order","orders":[{"a":0,"b":true,"p":"95.123","s":"0.25","r":false,)"
                                R"("t":{"limit":{"tif":"Gtc"}},"c":"0x0000000000000000000000000000abcd"}],"grouping":"na"},"nonce":)"))
      << first;
  EXPECT_EQ(first.find("vaultAddress"), std::string::npos);
  EXPECT_NE(v.exch.exchangeBodies[1].find(R"("p":"100.5","s":"0.4","r":false,"t":{"limit":{"tif":"Ioc"}})"), std::string::npos)
      << v.exch.exchangeBodies[1];
}

TEST(VenueExchange, MarketPricesAndErrors) {
  Venue v;
  L2Book asksOnly{"BTC", {{}, {{1, 100, 1}}}, 0};
  test::runAsync(v.ioc, [&]() -> awaitable<void> {
    // A price of 0 makes this a market order; it needs asks to price from, and the sell below
    // needs bids.
    OrderRequest buy{"BTC", true, 0, 1, std::nullopt, false, false};
    OrderRequest sell{"BTC", false, 0, 1, std::nullopt, false, false};
    auto noBook = co_await placeOrder(v.http, v.ctx(), v.cfg, v.signer, 0, buy, nullptr);
    EXPECT_EQ(noBook ? "" : noBook.error().msg, "market order requires a known L2 book");
    auto noBids = co_await placeOrder(v.http, v.ctx(), v.cfg, v.signer, 0, sell, &asksOnly);
    EXPECT_EQ(noBids ? "" : noBids.error().msg, "no bids in book");
    L2Book bidsOnly{"BTC", {{{1, 100, 1}}, {}}, 0};
    auto noAsks = co_await placeOrder(v.http, v.ctx(), v.cfg, v.signer, 0, buy, &bidsOnly);
    EXPECT_EQ(noAsks ? "" : noAsks.error().msg, "no asks in book");
    v.exch.exchangeScript.push_back({200, R"({"status":"ok","response":{"type":"order","data":{"statuses":[]}}})"});
    auto sold = co_await placeOrder(v.http, v.ctx(), v.cfg, v.signer, 0, sell, &bidsOnly);
    EXPECT_EQ(sold ? "" : sold.error().msg, "no statuses in response");
    EXPECT_NE(v.exch.exchangeBodies.back().find(R"("p":"99.5")"), std::string::npos);

    // place, modify and cancel hold the expected start of each call's error; an empty string means
    // that the call must succeed.
    struct Case {
      int status;
      std::string body;
      std::string place, modify, cancel;
    } cases[] = {
        {200, R"({"status":"err","response":"boom"})", R"(exchange error: {"status":"err","response":"boom"})",
         R"(modify failed: {"status":"err","response":"boom"})", R"(cancel failed: {"status":"err","response":"boom"})"},
        {500, " oops ", "post: HTTP 500: oops", "post: HTTP 500: oops", "post: HTTP 500: oops"},
        {200, "nope", "parse response: ", "parse response: ", "parse response: "},
        {200, R"({"status":"ok","response":{"type":"order","data":{"statuses":[{}]}}})",
         "unexpected empty status in response", "unexpected empty resting in batchModify response",
         "unexpected cancel status in response"},
        {200, R"({"status":"ok","response":{"data":{"statuses":[{"filled":{"oid":1,"totalSz":"1","avgPx":"x"}}]}}})",
         "", "unexpected empty resting in batchModify response", "unexpected cancel status in response"},
        // An answer with no status for the element says nothing of it.
        {200, R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[]}}})", "no statuses in response",
         "no statuses in batchModify response", "no statuses in cancel response"},
    };
    OrderRequest limit{"BTC", true, 50, 1, std::nullopt, false, false};
    for (const auto& c : cases) {
      // One copy for each of the three calls below. A call that sent nothing would leave its copy
      // behind and shift the replies of the following cases.
      for (int i = 0; i < 3; ++i) v.exch.exchangeScript.push_back({c.status, c.body});
      auto p = co_await placeOrder(v.http, v.ctx(), v.cfg, v.signer, 0, limit, nullptr);
      auto m = co_await modifyOrder(v.http, v.ctx(), v.cfg, v.signer, 0, 1, true, 50, 1, false, false);
      auto x = co_await cancelOrder(v.http, v.ctx(), v.cfg, v.signer, 0, 1);
      // Any message starts with an empty string, so the extra emptiness check is what fails a case
      // that should have succeeded.
      EXPECT_TRUE(p ? c.place.empty() : p.error().msg.starts_with(c.place) && !c.place.empty()) << c.body;
      EXPECT_TRUE(m ? c.modify.empty() : m.error().msg.starts_with(c.modify) && !c.modify.empty()) << c.body;
      EXPECT_TRUE(x ? c.cancel.empty() : x.error().msg.starts_with(c.cancel) && !c.cancel.empty()) << c.body;
      if (p && c.place.empty()) {
        EXPECT_EQ(p->AvgPx, 0);  // an average price that does not parse counts as 0
      }
    }
  });
}

TEST(VenueExchange, ActionsSignedByAnUnknownKeyAreRefused) {
  Venue v;
  // A well-formed key whose address was never added to the exchange. The signer points into it, so
  // it has to outlive the request.
  auto other = config::keyFromHex(std::string(63, '0') + "7").value();
  Signer stranger{&other.key, ""};
  test::runAsync(v.ioc, [&]() -> awaitable<void> {
    OrderRequest limit{"BTC", true, 50, 1, std::nullopt, false, false};
    auto r = co_await placeOrder(v.http, v.ctx(), v.cfg, stranger, 0, limit, nullptr);
    EXPECT_TRUE(!r && r.error().msg.find("does not exist") != std::string::npos);
  });
}

// Waiting for room in the budget does not count against a request's deadline.
TEST(VenueInfo, WaitingForTheBudgetIsNotPartOfTheDeadline) {
  Venue v;
  auto& b = venue::budget();
  b.setLimit(60);
  b.setWindow(600ms);
  test::runAsync(v.ioc, [&]() -> awaitable<void> {
    // Uses up the whole limit of 60, so the next query has to wait for the 600 ms window to make
    // room.
    EXPECT_TRUE(co_await b.take(v.stop, venue::Rank::query, 60));
    const auto t0 = SteadyClock::now();
    // Created before the wait on purpose: if waiting counted, these 200 ms would be gone long
    // before the query could be sent.
    const Ctx tight = background(v.stop).withTimeout(200ms);
    auto answer = co_await queryOrderStatus(v.http, tight, v.cfg.HLRestURL, v.wallet, int64_t{5});
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().msg);
    // The window opened at the take, slightly before t0, so a little less than 600 ms may be
    // measured; 500 ms still lies well beyond the deadline.
    EXPECT_GE(SteadyClock::now() - t0, 500ms);
    // A later request under the same deadline has what the first left of it.
    auto again = co_await queryOrderStatus(v.http, tight, v.cfg.HLRestURL, v.wallet, int64_t{5});
    EXPECT_TRUE(again) << (again ? "" : again.error().msg);
  });
  // The budget outlives this test, and a limit of 60 would slow the requests of later ones.
  b.setLimit(0);
}

}  // namespace
}  // namespace hl::venue
