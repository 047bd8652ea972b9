// The service's start-up routine in-process against the sandbox hub and simulated
// exchange: market data relayed, new orders signed, placed and reported.

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "support/service.hpp"

namespace hl {
namespace {

using namespace std::chrono_literals;
using hub::Envelope;

using Service = test::ServiceUnderTest;
using test::kKeyA;
using test::kKeyB;
using test::lowerAddress;

hub::OrderPayload payload(const std::optional<Envelope>& e) { return test::orderPayload(e); }

TEST(ServiceOrders, MarketDataAndNewOrdersEndToEnd) {
  Service s;
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await s.up());

    // A market order before the first book: relaying, then the exception.
    s.command("m0", "a1", R"("side":"buy","qty":0.1,"price":0)");
    auto relay0 = co_await s.report("order.perp.BTC-USDC.m0.relaying");
    auto exc0 = co_await s.report("order.perp.BTC-USDC.m0.exception");
    EXPECT_EQ(payload(exc0).Meta["message"], JsonValue("market order requires a known L2 book"));
    EXPECT_EQ(payload(exc0).Meta["action"], JsonValue("place"));
    EXPECT_EQ(payload(exc0).Meta["source"], JsonValue("hl"));
    EXPECT_TRUE(relay0);

    // Books become a snapshot and then a ticker on the market topic.
    s.exch.push(R"({"channel":"l2Book","data":{"coin":"BTC","time":1,"levels":[[{"px":"100.5","sz":"2","n":1},)"
                R"({"px":"100.0","sz":"1","n":2}],[{"px":"101.5","sz":"3","n":1}]]}})");
    auto snap = co_await s.report("market.perp.BTC-USDC");
    EXPECT_TRUE(snap && snap->Type == "snapshot");
    if (snap) {
      EXPECT_EQ(snap->Payload.text,
                R"({"symbol":"BTC-USDC","book":[{"price":100.5,"size":2,"side":"bid"},{"price":100,"size":1,"side":"bid"},)"
                R"({"price":101.5,"size":3,"side":"ask"}]})");
    }
    auto tick = co_await s.hub.waitPublished([](const Envelope& e) { return e.Type == "ticker"; }, 10s);
    EXPECT_TRUE(tick && tick->Payload.text.starts_with(R"({"symbol":"BTC-USDC","price":101,"best_bid":100.5,)"));

    // A limit order: relaying with the client order id, a signed order the exchange
    // books, then the open report.
    s.command("o1", "a1", R"("side":"buy","qty":0.5,"price":95)");
    auto relay1 = co_await s.report("order.perp.BTC-USDC.o1.relaying");
    auto open1 = co_await s.report("order.perp.BTC-USDC.o1.open");
    auto cloid = payload(relay1).Meta["cloid"];
    EXPECT_EQ(payload(relay1).Meta["action"], JsonValue("place"));
    EXPECT_TRUE(cloid.str() && cloid.str()->size() == 34);
    EXPECT_EQ(payload(open1).Meta["cloid"], cloid);
    EXPECT_EQ(payload(open1).Status, "open");
    EXPECT_EQ(payload(open1).AccountID, "a1");
    EXPECT_EQ(s.exch.lastSigner, lowerAddress(kKeyA));
    EXPECT_TRUE(relay1 && relay1->Durable && open1 && open1->Durable);

    // A market sell, priced from the book's best bid less the 3% slippage, sent Ioc;
    // the account id routes it to the second account's key.
    s.exch.addLiquidity("BTC", true, 99, 5);
    s.command("m1", "a2", R"("side":"sell","qty":0.2,"price":0)");
    EXPECT_TRUE(co_await s.report("order.perp.BTC-USDC.m1.relaying"));
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("hl: placed order=m1") == 1; }));
    EXPECT_EQ(s.exch.lastSigner, lowerAddress(kKeyB));
    EXPECT_NE(s.exch.exchangeBodies.back().find(R"("b":false,"p":"97.485","s":"0.2","r":false,"t":{"limit":{"tif":"Ioc"}})"),
              std::string::npos)
        << s.exch.exchangeBodies.back();

    // Refused at the venue, and an unknown symbol.
    s.command("o2", "a1", R"("side":"sell","qty":1,"price":90,"post_only":true)");
    auto exc2 = co_await s.report("order.perp.BTC-USDC.o2.exception");
    auto p2 = payload(exc2);
    auto msg2 = p2.Meta["message"].str();
    EXPECT_TRUE(msg2 && msg2->starts_with("order rejected: Post only order would have immediately matched"));
    Envelope unknown;
    unknown.Type = "order";
    unknown.Topic = "order.perp.DOGE-USDC.o3";
    unknown.Payload.text = R"({"order_id":"o3","account_id":"a2","symbol":"DOGE-USDC","side":"buy","qty":1,"price":1,"status":"new"})";
    s.hub.inject(unknown);
    auto exc3 = co_await s.report("order.perp.DOGE-USDC.o3.exception");
    EXPECT_EQ(payload(exc3).Meta["message"], JsonValue("unknown symbol: DOGE-USDC"));
  });
  EXPECT_EQ(s.log.count("hl: unknown symbol \"DOGE-USDC\""), 1u);
  EXPECT_EQ(s.log.count("hl: place order m0: market order requires a known L2 book"), 1u);
  EXPECT_EQ(s.log.count("hl: placed order=m1 oid="), 1u);
  EXPECT_EQ(s.log.count("status=filled"), 1u);
  // Reports of the filled-on-arrival order: relaying only, no open report.
  for (const auto& e : s.hub.published) EXPECT_NE(e.Topic, "order.perp.BTC-USDC.m1.open");
  // The snapshot of a book comes before its ticker.
  size_t snapAt = SIZE_MAX, tickAt = SIZE_MAX;
  for (size_t i = 0; i < s.hub.published.size(); ++i) {
    if (s.hub.published[i].Type == "snapshot" && snapAt == SIZE_MAX) snapAt = i;
    if (s.hub.published[i].Type == "ticker" && tickAt == SIZE_MAX) tickAt = i;
  }
  EXPECT_LT(snapAt, tickAt);
  EXPECT_NE(s.log.count("hyperliquid: account_id=\"a1\" wallet=0x"), 0u);
}

TEST(ServiceOrders, FillsFromTheStreamReachTheHub) {
  Service s;
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await s.up());
    // The first account's bid rests; the second account sells into it twice.
    s.command("o1", "a1", R"("side":"buy","qty":1,"price":100)");
    EXPECT_TRUE(co_await s.report("order.perp.BTC-USDC.o1.open"));
    s.command("s1", "a2", R"("side":"sell","qty":0.4,"price":100)");
    auto partial = co_await s.report("order.perp.BTC-USDC.o1.filled");
    s.command("s2", "a2", R"("side":"sell","qty":0.6,"price":100)");
    std::function<bool(const Envelope&)> filled = [](const Envelope& e) {
      return e.Topic == "order.perp.BTC-USDC.o1.filled" && e.Payload.text.find(R"("status":"filled")") != std::string::npos;
    };
    auto done = co_await s.hub.waitPublished(filled, 10s);
    auto p = payload(partial);
    EXPECT_EQ(p.Status, "partial");
    EXPECT_EQ(p.FilledQty, 0.4);
    EXPECT_EQ(p.FeeAsset, "USDC");
    EXPECT_DOUBLE_EQ(p.Fee, 0.4 * 100 * s.exch.makerFeeRate);
    auto f = payload(done);
    EXPECT_EQ(f.Status, "filled");
    EXPECT_EQ(f.AccountID, "a1");
    EXPECT_DOUBLE_EQ(f.Fee, 100 * s.exch.makerFeeRate);
    // The taker orders filled on arrival: each gets its filled report from its own fills.
    EXPECT_TRUE(co_await s.report("order.perp.BTC-USDC.s2.filled"));
    // A cancel now finds nothing: the fill ended the order.
    Envelope cancel;
    cancel.Type = "order";
    cancel.Topic = "order.perp.BTC-USDC.o1.cancel";
    cancel.Payload.text = R"({"order_id":"o1","account_id":"a1","symbol":"BTC-USDC"})";
    s.hub.inject(cancel);
    auto exc = co_await s.report("order.perp.BTC-USDC.o1.exception");
    EXPECT_EQ(payload(exc).Meta["message"], JsonValue("order not tracked — may have filled or service restarted"));
  });
  EXPECT_EQ(s.log.count("hl: partial fill order=o1 oid="), 1u);
  EXPECT_EQ(s.log.count("hl: fill order=o1 oid="), 1u);
}

TEST(ServiceOrders, ALaterAccountWithTheSameIdTakesItOver) {
  Service s(std::string("accounts:\n  - {account_id: a1, private_key_hex: ") + kKeyA +
            "}\n  - {account_id: a1, private_key_hex: " + kKeyB + "}\n");
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await s.up());
    s.command("o1", "a1", R"("side":"buy","qty":0.5,"price":95)");
    auto open = co_await s.report("order.perp.BTC-USDC.o1.open");
    EXPECT_TRUE(open);
    // Both accounts share one id, so the route table holds a single entry: a command
    // without an id goes there and its reports carry that id.
    s.command("o2", "", R"("side":"buy","qty":0.5,"price":94)");
    auto open2 = co_await s.report("order.perp.BTC-USDC.o2.open");
    EXPECT_TRUE(open2 && payload(open2).AccountID == "a1");
  });
  EXPECT_EQ(s.exch.lastSigner, lowerAddress(kKeyB));
  EXPECT_EQ(s.log.count("account_id=\"a1\" wallet="), 2u);
}


// Fills and ends that happen while the venue stream is down reach the hub once it is back,
// each once, however often the exchange sends its recent fills again.
TEST(ServiceOrders, FillsInAStreamGapAreReportedOnceAfterTheReconnect) {
  Service s;
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await s.up());
    s.command("o1", "a1", R"("side":"buy","qty":1,"price":100)");
    EXPECT_TRUE(co_await s.report("order.perp.BTC-USDC.o1.open"));
    s.command("o2", "a1", R"("side":"buy","qty":1,"price":99)");
    EXPECT_TRUE(co_await s.report("order.perp.BTC-USDC.o2.open"));
    s.command("s1", "a2", R"("side":"sell","qty":0.4,"price":100)");
    EXPECT_TRUE(co_await s.published("order.perp.BTC-USDC.o1.filled", R"("status":"partial")"));

    // The stream drops and stays down while an outside trader fills the rest of o1 and
    // half of o2.
    s.exch.refuseStream = true;
    s.exch.dropConnections();
    EXPECT_TRUE(co_await test::eventually([&] { return s.exch.sessions() == 0; }));
    s.exch.takeLiquidity("BTC", false, 99, 1.1);
    const size_t mark = s.hub.published.size();
    s.exch.refuseStream = false;
    auto filled = co_await s.published("order.perp.BTC-USDC.o1.filled", R"("status":"filled")", mark);
    auto partial = co_await s.published("order.perp.BTC-USDC.o2.filled", R"("status":"partial")", mark);
    EXPECT_EQ(payload(filled).FilledQty, 1);
    EXPECT_DOUBLE_EQ(payload(filled).Fee, 100 * s.exch.makerFeeRate);
    EXPECT_EQ(payload(partial).FilledQty, 0.5);

    // Another drop without trades: the same recent fills come again and count for nothing.
    s.exch.dropConnections();
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("hl: stream gap: ") == 4; }));
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("hl_ws: connected") == 3; }));
    co_await test::eventually([] { return false; }, 300ms);  // room for a wrong report to arrive
  });
  size_t o1Filled = 0, o2Partial = 0;
  for (const auto& e : s.hub.published) {
    auto p = test::orderPayload(e);
    if (p.OrderID == "o1" && p.Status == "filled") ++o1Filled;
    if (p.OrderID == "o2" && p.Status == "partial") ++o2Partial;
  }
  EXPECT_EQ(o1Filled, 1u);
  EXPECT_EQ(o2Partial, 1u);
  // Each account, after each of the two reconnects; the first gap caught up three fills of a1.
  EXPECT_EQ(s.log.count("hl: stream gap: 2 missed fill(s) processed"), 1u);
  EXPECT_EQ(s.log.count("hl: stream gap check order=o1 oid="), 1u);
}

TEST(ServiceOrders, AnExchangeThatNeverAnswersEndsTheStartAtItsDeadline) {
  Service s(std::string("accounts:\n  - {account_id: a1, private_key_hex: ") + test::kKeyA + "}\n",
            "  - {coin: BTC, symbol: BTC-USDC}\n", "request_timeout_ms: 200\n");
  s.exch.infoDelayMs["meta"] = 60000;
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await test::eventually([&] { return s.ended; }, 5000ms));
  });
  EXPECT_EQ(s.log.count("hyperliquid: asset index for BTC: meta: Post \""), 1u);
  EXPECT_EQ(s.log.count("/info\": context deadline exceeded"), 1u);
}


// While the hub is down, books keep coming and every resting order fills: the books may
// be thinned, but every order report reaches the hub once it is back.
TEST(ServiceOrders, AHubOutageLosesNoOrderReport) {
  Service s;
  constexpr int kOrders = 100;
  auto price = [](int i) { return 90.0 + 0.01 * i; };
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await s.up());
    for (int i = 0; i < kOrders; ++i)
      s.command("b" + std::to_string(i), "a1", R"("side":"buy","qty":0.01,"price":)" + json::encode(price(i)).value());
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("hl: placed order=b") == kOrders; }, 20000ms));
    s.hub.refuseNextUpgrade(503, 1'000'000);
    s.hub.dropConnections();
    EXPECT_TRUE(co_await test::eventually([&] { return s.hub.sessions() == 0; }));
    const size_t mark = s.hub.published.size();
    for (int i = 0; i < 600; ++i) s.exch.pushBook("BTC");
    // An outside trader takes the bids one by one, best first.
    for (int i = kOrders - 1; i >= 0; --i) s.exch.takeLiquidity("BTC", false, price(i), 0.01);
    co_await test::eventually([] { return false; }, 1500ms);
    s.hub.refuseNextUpgrade(503, 0);
    EXPECT_TRUE(co_await test::eventually(
        [&] {
          size_t filled = 0;
          for (size_t k = mark; k < s.hub.published.size(); ++k)
            if (s.hub.published[k].Payload.text.find(R"("status":"filled")") != std::string::npos) ++filled;
          return filled == kOrders;
        },
        30000ms));
  });
}

// The dead-man switch: renewed every third of its time while the hub link is up, not
// while it is down; the exchange then cancels the account's resting orders at the time
// last set, and the cancelled reports reach the hub once it is back.
TEST(ServiceOrders, TheDeadManSwitchCancelsOrdersWhileTheHubIsAway) {
  test::ServiceUnderTest s(std::string("accounts:\n  - {account_id: a1, private_key_hex: ") + test::kKeyA + "}\n",
                           "  - {coin: BTC, symbol: BTC-USDC}\n", "dead_man_switch_seconds: 6\n");
  const std::string wallet = test::lowerAddress(test::kKeyA);
  auto renewals = [&] {
    size_t n = 0;
    for (const auto& a : s.exch.actions) n += a.type == "scheduleCancel";
    return n;
  };
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await s.up());
    s.command("o1", "a1", R"("side":"buy","qty":1,"price":90)");
    EXPECT_TRUE(co_await s.published("order.perp.BTC-USDC.o1.open", R"("order_id":"o1")"));
    // Renewed every 2 s, each time 6 s ahead.
    EXPECT_TRUE(co_await test::eventually([&] { return renewals() >= 3; }, 6000ms));
    const int64_t ahead = s.exch.scheduledCancels()[wallet] - hl::clock().wallMs();
    EXPECT_GT(ahead, 3500);
    EXPECT_LE(ahead, 6000);

    s.hub.refuseNextUpgrade(503, 1'000'000);
    s.hub.dropConnections();
    EXPECT_TRUE(co_await test::eventually([&] { return s.hub.sessions() == 0; }));
    const size_t renewed = renewals();
    EXPECT_TRUE(co_await test::eventually([&] { return s.exch.scheduledCancelFirings == 1; }, 8000ms));
    EXPECT_LE(renewals(), renewed + 1);  // one may have been on its way
    EXPECT_TRUE(s.exch.bookSide("BTC", true).empty());

    const size_t mark = s.hub.published.size();
    s.hub.refuseNextUpgrade(503, 0);
    EXPECT_TRUE(co_await s.published("order.perp.BTC-USDC.o1.cancelled", R"("order_id":"o1")", mark));
    // Back up: renewed again.
    EXPECT_TRUE(co_await test::eventually([&] { return renewals() > renewed + 1; }, 6000ms));
  });
  EXPECT_EQ(s.log.count("hl: dead-man switch armed for account=a1"), 2u);
  EXPECT_EQ(s.log.count("hl: dead-man switch for account=a1 not renewed while the hub link is down"), 1u);
  EXPECT_EQ(s.log.count("hl: dead-man switch fired at the exchange for account=a1"), 1u);
}

}  // namespace
}  // namespace hl
