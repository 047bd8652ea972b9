// Routes, positions, accounts, the fee ledger, funding and start-up reconciliation,
// with the whole service in-process against the sandbox hub and simulated exchange.

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "positions/fees.hpp"
#include "support/service.hpp"

namespace hl {
namespace {

using namespace std::chrono_literals;
using hub::Envelope;
using test::kKeyA;
using test::kKeyB;
using test::lowerAddress;
using test::orderPayload;

constexpr const char* kTopic = "order.perp.BTC-USDC";

std::string route(const std::string& id, const std::string& account, const std::string& symbol,
                  const std::string& venue = "perp", const std::string& extra = "") {
  return R"({"route_id":")" + id + R"(","account_id":")" + account + R"(","symbol":")" + symbol + R"(","venue":")" +
         venue + R"(","tick_size":0.1,"book_depth":20,"topics":{"market":"market.x","order":"order.)" + venue + "." +
         symbol + "\"}" + extra + "}";
}

std::string clearinghouse(const std::string& wallet, const std::string& positions, const std::string& value = "1000") {
  return R"({"channel":"clearinghouseState","data":{"user":")" + wallet + R"(","clearinghouseState":{"assetPositions":[)" +
         positions + R"(],"marginSummary":{"accountValue":")" + value +
         R"(","totalNtlPos":"0","totalMarginUsed":"25"},"withdrawable":"900"}}})";
}

std::string assetPosition(const std::string& coin, const std::string& szi, const std::string& value,
                          const std::string& pnl = "2.5") {
  return R"({"type":"oneWay","position":{"coin":")" + coin + R"(","szi":")" + szi + R"(","entryPx":"100",)"
         R"("positionValue":")" + value + R"(","unrealizedPnl":")" + pnl + R"(","marginUsed":"25",)"
         R"("liquidationPx":null,"cumFunding":{"allTime":"0","sinceChange":"0","sinceOpen":"0"}}})";
}

Envelope changes(const std::string& data, bool deleted) {
  Envelope e;
  e.ID = hub::newID();
  e.Type = "changes";
  e.Topic = "changes.perp.routes";
  e.Payload.text = std::string(R"({"deleted":)") + (deleted ? "true" : "false") + R"(,"data":)" + data + "}";
  return e;
}

TEST(ServicePositions, RoutesPositionsAccountsAndFunding) {
  test::ServiceUnderTest s(std::string("accounts:\n  - {account_id: a1, private_key_hex: ") + kKeyA +
                               "}\n  - {account_id: a2, private_key_hex: " + kKeyB + "}\n",
                           "  - {coin: BTC, symbol: BTC-USDC}\n  - {coin: ETH, symbol: ETH-USDC}\n");
  const std::string w1 = lowerAddress(kKeyA), w2 = lowerAddress(kKeyB);
  s.hub.setRoutes("[" + route("r1", "a1", "BTC-USDC", "perp", R"(,"taker_fee_percent":0.035)") + "," +
                  route("r2", "a1", "BTC-USDC") + "," + route("r3", "a2", "ETH-USDC") + "," +
                  route("r4", "a1", "BTC-USDC", "spot") + "," + route("r5", "a9", "BTC-USDC") + "]");
  s.exch.setAssetCtx("BTC", "0.0001", "");
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await s.up());
    // The first account report comes before any venue state.
    auto first = co_await s.report("account.perp.a1");
    EXPECT_TRUE(first && first->Payload.text == R"({"account_id":"a1","venue":"perp","wallet":")" +
                                                  eip55(config::keyFromHex(kKeyA)->address) + R"(","slippage_pct":3})")
        << (first ? first->Payload.text : "none");

    // A long position: one report per route, each with its route's taker fee, and a
    // funding estimate from the venue's asset context (mark price 252.5 / 2.5 = 101).
    size_t mark = s.hub.published.size();
    s.exch.push(clearinghouse(w1, assetPosition("BTC", "2.5", "252.5")));
    auto r1 = co_await s.published("position.perp.r1.BTC-USDC", "long", mark);
    auto r2 = co_await s.published("position.perp.r2.BTC-USDC", "long", mark);
    const std::string body = R"({"symbol":"BTC-USDC","side":"long","size":2.5,"entry_price":100,"mark_price":101,)"
                             R"("unrealized_pnl":2.5,"margin":25,)";
    EXPECT_TRUE(r1 && r1->Payload.text.starts_with(body + R"("fee_percent":0.035,"funding_rate":0.0001,)")) << (r1 ? r1->Payload.text : "");
    EXPECT_TRUE(r2 && r2->Payload.text.starts_with(body + R"("funding_rate":0.0001,"next_funding_time":)")) << (r2 ? r2->Payload.text : "");
    if (r1) {
      EXPECT_TRUE(r1->Payload.text.ends_with(R"(,"next_funding_amount":-0.02525})")) << r1->Payload.text;
      auto next = r1->Payload.text.find("next_funding_time\":");
      int64_t at = std::stoll(r1->Payload.text.substr(next + 19));
      EXPECT_EQ(at % 3'600'000, 0);
      EXPECT_GT(at, hl::clock().wallMs());
      EXPECT_LE(at, hl::clock().wallMs() + 3'600'000);
      EXPECT_FALSE(r1->Durable);
    }
    // The reduce-only guard now sees the long position.
    s.command("o1", "a1", R"("side":"buy","qty":1,"price":90,"reduce_only":true)");
    auto refused = co_await s.report("order.perp.BTC-USDC.o1.exception");
    EXPECT_EQ(orderPayload(refused).Meta["message"],
              JsonValue("reduce_only rejected: position on BTC-USDC is already long, a buy would increase it"));

    // The account report: equity and available balance with the USDC spot balance; a
    // coin that is not configured counts in unrealized_pnl only.
    mark = s.hub.published.size();
    s.exch.push(R"({"channel":"spotState","data":{"user":")" + w1 +
                R"(","spotState":{"balances":[{"coin":"USDC","total":"100","hold":"0"}]}}})");
    s.exch.push(clearinghouse(w1, assetPosition("BTC", "2.5", "252.5") + "," + assetPosition("SOL", "3", "30", "-1")));
    auto acct = co_await s.published("account.perp.a1", R"("equity":1100,"balance":100,"margin_used":25,"available_balance":1000,"unrealized_pnl":1.5,)", mark);
    EXPECT_TRUE(acct);

    // The second account's short position on its own route; nothing on the first's.
    mark = s.hub.published.size();
    s.exch.push(clearinghouse(w2, assetPosition("ETH", "-3", "300")));
    auto r3 = co_await s.published("position.perp.r3.ETH-USDC", "short", mark);
    auto a2 = co_await s.published("account.perp.a2", R"("equity":1000)", mark);
    EXPECT_TRUE(a2 && a2->Payload.text.find(eip55(config::keyFromHex(kKeyB)->address)) != std::string::npos);
    EXPECT_TRUE(r3 && r3->Payload.text.starts_with(R"({"symbol":"ETH-USDC","side":"short","size":3,"entry_price":100,"mark_price":100,)"));

    // The position vanishes: a flat report per route, then again every second.
    mark = s.hub.published.size();
    s.exch.push(clearinghouse(w1, ""));
    auto flat = co_await s.published("position.perp.r1.BTC-USDC", "flat", mark);
    EXPECT_TRUE(flat && flat->Payload.text == R"({"symbol":"BTC-USDC","side":"flat","size":0,"fee_percent":0.035})");
    auto flat2 = co_await s.published("position.perp.r2.BTC-USDC", "flat", mark);
    EXPECT_TRUE(flat2 && flat2->Payload.text == R"({"symbol":"BTC-USDC","side":"flat","size":0})");
    size_t afterFlat = s.hub.published.size();
    auto again = co_await s.published("position.perp.r1.BTC-USDC", "flat", afterFlat, 3s);
    EXPECT_TRUE(again);
    // Flat now: a reduce-only order finds no position to reduce.
    s.command("o2", "a1", R"("side":"sell","qty":1,"price":90,"reduce_only":true)");
    auto refused2 = co_await s.report("order.perp.BTC-USDC.o2.exception");
    EXPECT_EQ(orderPayload(refused2).Meta["message"], JsonValue("reduce_only rejected: no open position on BTC-USDC to reduce"));

    // Route changes: another account's route added, a deletion naming only the route id
    // dropped, a full deletion applied, other venues and unknown accounts ignored.
    s.hub.inject(changes(route("r6", "a2", "BTC-USDC"), false));
    s.hub.inject(changes(route("r7", "a2", "BTC-USDC", "spot"), false));
    s.hub.inject(changes(route("r8", "a9", "BTC-USDC"), false));
    s.hub.inject(changes("{not json", false));
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("positions: route r6 added/updated (account a2)") == 1; }));
    mark = s.hub.published.size();
    s.exch.push(clearinghouse(w2, assetPosition("BTC", "1", "100")));
    EXPECT_TRUE(co_await s.published("position.perp.r6.BTC-USDC", "long", mark));
    s.hub.inject(changes(R"({"route_id":"r6"})", true));
    s.hub.inject(changes(route("r6", "a2", "BTC-USDC"), true));
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("positions: route r6 removed (account a2)") == 1; }));
  });
  EXPECT_EQ(s.log.count("positions: seeded route r1 → account a1"), 2u);  // initial seed and the manager's
  EXPECT_EQ(s.log.count("positions: seeded route r3 → account a2"), 2u);
  EXPECT_EQ(s.log.count("route r4"), 0u);
  EXPECT_EQ(s.log.count("route r5"), 0u);
  EXPECT_EQ(s.log.count("route r7"), 0u);
  EXPECT_EQ(s.log.count("route r8"), 0u);
  EXPECT_EQ(s.log.count("removed"), 1u);
  // Each account's position reports went only to its own routes.
  for (const auto& e : s.hub.published) {
    if (e.Topic.starts_with("position.perp.r3.") || e.Topic.starts_with("position.perp.r6.")) {
      EXPECT_EQ(e.Payload.text.find(R"("size":2.5)"), std::string::npos) << e.Topic;
    }
  }
}

TEST(ServicePositions, FeeLedgerRebuiltAtStartThenLiveFillsAndAFlatReset) {
  test::ServiceUnderTest s;
  const std::string w1 = lowerAddress(kKeyA);
  s.hub.setRoutes("[" + route("r1", "a1", "BTC-USDC") + "," + route("r9", "a1", "DOGE-USDC") + "]");
  s.exch.setPosition(w1, "BTC", 3);
  // One buy order reported twice, and a report stored after the process started: its fill
  // is part of the position now, and live fills have already counted its fee.
  auto stored = [&](const std::string& suffix, int64_t ts, const std::string& fields) {
    Envelope e;
    e.ID = hub::newID();
    e.Type = "order";
    e.TS = ts;
    e.Topic = std::string(kTopic) + suffix;
    e.Durable = true;
    e.Payload.text = R"({"order_id":"old","symbol":"BTC-USDC","side":"buy","qty":2,)" + fields + "}";
    s.hub.store(e);
  };
  const int64_t now = hl::clock().wallNs();
  stored(".filled", now - 3'000'000'000, R"("filled_qty":1,"fee":0.1,"status":"partial")");
  stored(".filled", now - 2'000'000'000, R"("filled_qty":2,"fee":0.2,"status":"filled")");
  stored(".filled", now + 3'600'000'000'000, R"("filled_qty":3,"fee":5,"status":"filled")");
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await s.up());
    size_t mark = s.hub.published.size();
    s.exch.push(clearinghouse(w1, assetPosition("BTC", "3", "300")));
    auto p = co_await s.published("position.perp.r1.BTC-USDC", "long", mark);
    EXPECT_TRUE(p && p->Payload.text.find(R"("fee":0.2})") != std::string::npos) << (p ? p->Payload.text : "");

    // A live fill's fee adds to it.
    s.command("b1", "a1", R"("side":"buy","qty":1,"price":100)");
    EXPECT_TRUE(co_await s.report("order.perp.BTC-USDC.b1.open"));
    mark = s.hub.published.size();
    s.command("s1", "a2", R"("side":"sell","qty":1,"price":100)");
    auto withFee = co_await s.published("position.perp.r1.BTC-USDC", R"("fee":0.215)", mark);  // + 100 * 0.00015
    EXPECT_TRUE(withFee);

    // Listed flat: the ledger starts again from 0.
    mark = s.hub.published.size();
    s.exch.push(clearinghouse(w1, assetPosition("BTC", "0", "0")));
    auto flat = co_await s.published("position.perp.r1.BTC-USDC", "flat", mark);
    EXPECT_TRUE(flat && flat->Payload.text.find("fee") == std::string::npos) << (flat ? flat->Payload.text : "");
  });
  EXPECT_EQ(s.log.count("hyperliquid: fee ledger seed for account=a1 symbol=DOGE-USDC: unknown coin"), 1u);
}

TEST(ServicePositions, ARouteAddedLaterDoesNotCountLiveFeesTwice) {
  test::ServiceUnderTest s;
  const std::string w1 = lowerAddress(kKeyA);
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await s.up());
    // A fill after the start: its fee reaches the ledger live, and its reports are stored.
    s.command("b1", "a1", R"("side":"buy","qty":1,"price":100)", kTopic);
    EXPECT_TRUE(co_await s.published(std::string(kTopic) + ".open", R"("order_id":"b1")"));
    s.command("s1", "a2", R"("side":"sell","qty":1,"price":100)", kTopic);
    EXPECT_TRUE(co_await s.published(std::string(kTopic) + ".filled", R"("order_id":"b1")"));
    // Then the route arrives: the seed replays those reports but must not count them.
    s.hub.inject(changes(route("r1", "a1", "BTC-USDC"), false));
    EXPECT_TRUE(co_await test::eventually([&] {
      for (const auto& r : s.hub.httpRequests)
        if (r.path == "/replay" && r.body.find(R"(.exception")") != std::string::npos) return true;
      return false;
    }));
    size_t mark = s.hub.published.size();
    s.exch.push(clearinghouse(w1, assetPosition("BTC", "1", "100")));
    auto p = co_await s.published("position.perp.r1.BTC-USDC", "long", mark);
    EXPECT_TRUE(p && p->Payload.text.ends_with(R"("fee":0.015})")) << (p ? p->Payload.text : "");
  });
}

TEST(ServicePositions, FeeLedgerSeedWithoutPositionOrWithAFailingReplay) {
  asio::io_context ioc;
  sandbox::Hub hub(ioc.get_executor());
  sandbox::Exchange exch(ioc.get_executor());
  StopSignal stop(ioc.get_executor());
  net::HttpClient http(ioc.get_executor());
  config::Config cfg;
  cfg.CorvaneWSURL = hub.wsURL();
  cfg.HLRestURL = exch.restURL();
  hub::RouteConfig r;
  r.AccountID = "a1";
  r.Symbol = "BTC-USDC";
  r.Topics.Order = kTopic;
  test::runAsync(ioc, [&]() -> awaitable<void> {
    const int64_t cut = hl::clock().wallNs();
    // Flat at the venue: 0, and nothing is replayed.
    exch.setPosition("0xw", "BTC", 5e-10);
    auto flat = co_await positions::seedFeeLedgerForSymbol(http, background(stop), cfg, r, "0xw", "BTC", cut);
    EXPECT_TRUE(flat && *flat == 0);
    EXPECT_TRUE(hub.httpRequests.empty());
    // One replay failing fails the seed.
    exch.setPosition("0xw", "BTC", 1);
    hub.script("/replay", 503, "busy");
    auto failed = co_await positions::seedFeeLedgerForSymbol(http, background(stop), cfg, r, "0xw", "BTC", cut);
    EXPECT_EQ(failed ? "" : failed.error().msg, "replay order.perp.BTC-USDC: status 503");
  });
}

TEST(ServicePositions, ReconciliationAfterARestart) {
  test::ServiceUnderTest s;
  s.hub.setRoutes("[" + route("r1", "a1", "BTC-USDC") + "]");
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await s.up());
    // o1 rests and is partly filled; o2 rests on the other side.
    s.command("o1", "a1", R"("side":"buy","qty":1,"price":96)", kTopic);
    EXPECT_TRUE(co_await s.published(std::string(kTopic) + ".open", R"("order_id":"o1")"));
    s.command("s1", "a2", R"("side":"sell","qty":0.4,"price":96)", kTopic);
    EXPECT_TRUE(co_await s.published(std::string(kTopic) + ".filled", R"("order_id":"o1")"));
    s.command("o2", "a1", R"("side":"sell","qty":1,"price":110)", kTopic);
    EXPECT_TRUE(co_await s.published(std::string(kTopic) + ".open", R"("order_id":"o2")"));
    // A cancel of o2 the exchange refuses: its exception leaves the order open.
    s.exch.exchangeScript.push_back({200, R"({"status":"err","response":"busy"})"});
    s.command("o2", "a1", R"("side":"sell")", std::string(kTopic) + ".cancel");
    EXPECT_TRUE(co_await s.published(std::string(kTopic) + ".exception", R"("order_id":"o2")"));
    // An order of the other account, open on the same order topic: not a1's to reconcile.
    s.command("o4", "a2", R"("side":"sell","qty":1,"price":120)", kTopic);
    EXPECT_TRUE(co_await s.published(std::string(kTopic) + ".open", R"("order_id":"o4")"));
    // An open order whose history records no client order id.
    Envelope o3;
    o3.ID = hub::newID();
    o3.Type = "order";
    o3.TS = hl::clock().wallNs();
    o3.Topic = std::string(kTopic) + ".open";
    o3.Payload.text = R"({"order_id":"o3","symbol":"BTC-USDC","side":"buy","qty":1,"status":"open"})";
    s.hub.store(o3);

    EXPECT_TRUE(co_await s.stopAndWait());
    // While the service is down, o2 fills at the venue.
    s.exch.takeLiquidity("BTC", true, 110, 1);
    const size_t mark = s.hub.published.size();
    s.start();
    EXPECT_TRUE(co_await s.up(2));
    auto filled = co_await s.published(std::string(kTopic) + ".filled", R"("order_id":"o2")", mark);
    auto p2 = orderPayload(filled);
    EXPECT_EQ(p2.Status, "filled");
    EXPECT_EQ(p2.Meta["source"], JsonValue("reconcile"));

    // o1 was tracked again silently, with its size and what was filled before: the rest
    // of its fill completes it.
    s.command("s2", "a2", R"("side":"sell","qty":0.6,"price":96)", kTopic);
    auto done = co_await s.published(std::string(kTopic) + ".filled", R"("order_id":"o1")", mark);
    auto p1 = orderPayload(done);
    EXPECT_EQ(p1.OrderID, "o1");
    EXPECT_EQ(p1.Qty, 1);
    EXPECT_EQ(p1.FilledQty, 1);
    for (size_t k = mark; k < s.hub.published.size(); ++k) {
      auto p = orderPayload(s.hub.published[k]);
      EXPECT_FALSE(p.OrderID == "o1" && p.Status == "open") << "reconciliation sends nothing for an open order";
    }
  });
  EXPECT_EQ(s.log.count("hl: reconcile order.perp.BTC-USDC: 4 Corvane-open order(s) against 1 venue-open order(s)"), 1u);
  EXPECT_EQ(s.log.count("reconcile order=o4") + s.log.count("reconcile query order=o4"), 0u);  // not a1's
  EXPECT_EQ(s.log.count("hl: reconcile order=o1 cloid=0x"), 1u);
  EXPECT_EQ(s.log.count(": still open, re-registered"), 1u);
  EXPECT_EQ(s.log.count("hl: reconcile query order=o2 cloid=0x"), 1u);
  EXPECT_EQ(s.log.count("hl: reconcile order=o2 cloid=0x"), 1u);
  EXPECT_EQ(s.log.count("hl: reconcile order=o3: no cloid on record — cannot correlate to a venue order, skipping"), 1u);
}

TEST(ServicePositions, AHangingRouteListDelaysStartByItsDeadlineOnly) {
  test::ServiceUnderTest s;
  s.hub.hangRoutes = true;
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    const auto t0 = SteadyClock::now();
    EXPECT_TRUE(co_await s.up());
    const auto took = SteadyClock::now() - t0;
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 8s);
    // The routes manager reads changes while its own seed is still trying.
    s.hub.inject(changes(route("r1", "a1", "BTC-USDC"), false));
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("positions: route r1 added/updated (account a1)") == 1; },
                                          2000ms));
    EXPECT_EQ(s.log.count("positions: seed failed: "), 0u);
  });
  for (const char* prefix : {"hyperliquid: initial route seed: Get "}) {
    EXPECT_EQ(s.log.count(prefix), 1u) << prefix;
    for (const auto& l : s.log.lines)
      if (l.find(prefix) != std::string::npos) {
        EXPECT_NE(l.find("/routes\": context deadline exceeded"), std::string::npos) << l;
      }
  }
}


// When start-up's route seed fails, the routes manager's seed brings the routes, and with
// them what start-up gives routes: their order topic reconciled and their fee ledgers
// seeded, once each, though two routes share the topic and the symbol.
// The manager tries its seed again, with back-off, until the hub's API answers.
TEST(ServicePositions, RoutesFromTheManagersSeedAreReconciledAndSeededOnce) {
  test::ServiceUnderTest s;
  s.hub.setRoutes("[" + route("r1", "a1", "BTC-USDC") + "," + route("r2", "a1", "BTC-USDC") + "]");
  s.hub.failRoutes = 3;
  // An order an earlier run placed, which the exchange no longer knows.
  Envelope o1;
  o1.ID = hub::newID();
  o1.Type = "order";
  o1.TS = hl::clock().wallNs();
  o1.Topic = std::string(kTopic) + ".open";
  o1.Payload.text = R"({"order_id":"o1","account_id":"a1","symbol":"BTC-USDC","side":"buy","qty":1,"status":"open",)"
                    R"("meta":{"cloid":"0x000000000000000000000000000000aa"}})";
  s.hub.store(o1);
  s.exch.setPosition(lowerAddress(kKeyA), "BTC", 1);
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await s.up());
    auto exc = co_await s.published(std::string(kTopic) + ".exception", R"("order_id":"o1")");
    EXPECT_EQ(orderPayload(exc).Meta["action"], JsonValue("reconcile"));
    EXPECT_TRUE(co_await test::eventually([&] {
      return s.log.count("positions: seeded route r2") == 1 && s.log.count("hl: reconcile order=o1 cloid=") == 1;
    }, 10s));
    co_await test::eventually([] { return false; }, 300ms);  // room for a second report to arrive
  });
  size_t exceptions = 0;
  for (const auto& e : s.hub.published)
    if (e.Topic == std::string(kTopic) + ".exception") ++exceptions;
  EXPECT_EQ(exceptions, 1u);
  size_t feeSeeds = 0;
  for (const auto& b : s.exch.infoBodies)
    if (b.find("clearinghouseState") != std::string::npos) ++feeSeeds;
  EXPECT_EQ(feeSeeds, 1u);
  EXPECT_EQ(s.log.count("hyperliquid: initial route seed: "), 1u);
  EXPECT_EQ(s.log.count("positions: seed failed: "), 2u);
  EXPECT_EQ(s.log.count("— trying again in 1"), 1u);  // 1 s, then 2 s: one line a try
  EXPECT_EQ(s.log.count("— trying again in 2"), 1u);
}

}  // namespace
}  // namespace hl
