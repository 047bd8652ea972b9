// An order's life after placement, with one account's order manager against the
// simulated exchange: cancel and expiry, reprice and resize, fills and order updates,
// and sync. Stream events are handed to the fill listener's handlers directly, so each
// sequence of the state tables is exact.

#include <gtest/gtest.h>

#include "support/desk.hpp"

namespace hl {
namespace {

using namespace std::chrono_literals;
using hub::Envelope;
using hub::OrderPayload;
using test::Desk;
using test::kBase;
using test::meta;
using test::payload;
using test::topicsOf;

TEST(OrderLife, CancelAndExpiry) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    int64_t oid1 = co_await d.place("o1");
    co_await d.place("o2");
    d.reports();

    // An expiry on "expiry." + X reports on "order." + X as a cancel requested by the ttl.
    co_await d.command("expiry.perp.BTC-USDC.o1", R"("order_id":"o1","symbol":"BTC-USDC","status":"new")");
    auto r = d.reports();
    EXPECT_EQ(topicsOf(r), (std::vector<std::string>{"order.perp.BTC-USDC.o1.relaying", "order.perp.BTC-USDC.o1.cancelled"}));
    if (r.size() == 2) {
      EXPECT_EQ(meta(r[0], "action"), "expiry");
      EXPECT_EQ(meta(r[0], "requested_by"), "ttl");
      EXPECT_EQ(meta(r[0], "venue_oid"), std::to_string(oid1));
      auto c = payload(r[1]);
      EXPECT_EQ(c.Status, "cancelled");
      EXPECT_EQ(c.Qty, 1);
      EXPECT_EQ(c.LeavesQty, 1);
      EXPECT_EQ(c.FilledQty, 0);
      EXPECT_EQ(meta(r[1], "desk"), "d1");  // the stored order's own meta
      EXPECT_EQ(payload(r[1]).Meta.size(), 1u);
      EXPECT_TRUE(r[1].Durable);
    }
    EXPECT_FALSE(d.mgr->corvaneMap.contains("o1"));
    EXPECT_FALSE(d.mgr->oidMap.contains(oid1));
    EXPECT_EQ(d.exch.bookSide("BTC", true).size(), 1u);

    // The ".cancel" suffix of an expiry topic is kept in the base topic.
    co_await d.command("expiry.perp.BTC-USDC.o2.cancel", R"("order_id":"o2","symbol":"BTC-USDC")");
    r = d.reports();
    EXPECT_EQ(topicsOf(r), (std::vector<std::string>{"order.perp.BTC-USDC.o2.cancel.relaying",
                                                     "order.perp.BTC-USDC.o2.cancel.cancelled"}));
    if (!r.empty()) {
      EXPECT_EQ(meta(r[0], "action"), "expiry");
    }
    EXPECT_TRUE(d.mgr->oidMap.empty() && d.mgr->cloidMap.empty() && d.mgr->corvaneMap.empty());
    EXPECT_EQ(d.exch.bookSide("BTC", true).size(), 0u);

    // A cancel of a partly filled order says what its fills took and what was left, as
    // the exchange counts them: this fill has not reached the service (no stream here).
    co_await d.place("o3");
    d.exch.takeLiquidity("BTC", false, 95, 0.4);
    d.reports();
    co_await d.command(kBase + std::string("o3.cancel"), R"("order_id":"o3","symbol":"BTC-USDC")");
    r = d.reports();
    EXPECT_EQ(topicsOf(r), (std::vector<std::string>{"order.perp.BTC-USDC.o3.relaying", "order.perp.BTC-USDC.o3.cancelled"}));
    if (r.size() == 2) {
      EXPECT_EQ(payload(r[1]).FilledQty, 0.4);
      EXPECT_EQ(payload(r[1]).LeavesQty, 0.6);
      EXPECT_EQ(payload(r[1]).OrigQty, 1);
    }

    // A cancel of an order already forgotten: the exception, and the venue is not asked.
    const size_t posts = d.exch.exchangeBodies.size();
    co_await d.command(kBase + std::string("o1.cancel"), R"("order_id":"o1","symbol":"BTC-USDC")");
    r = d.reports();
    EXPECT_EQ(topicsOf(r), std::vector<std::string>{"order.perp.BTC-USDC.o1.exception"});
    if (!r.empty()) {
      EXPECT_EQ(meta(r[0], "message"), "order not tracked — may have filled or service restarted");
      EXPECT_EQ(meta(r[0], "action"), "cancel");
      EXPECT_EQ(meta(r[0], "source"), "hl");
    }
    EXPECT_EQ(d.exch.exchangeBodies.size(), posts);
  });
  EXPECT_EQ(d.log.count("hl: expiry sent order=o1 oid="), 1u);
  EXPECT_EQ(d.log.count("hl: cancel for unknown order o1"), 1u);
}

TEST(OrderLife, RefusedCancelLeavesTheOrderCancellable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
  };
  const std::string perOrder = "Order was never placed, already canceled, or filled.";
  const std::vector<Case> cases = {
      {"err answer", 200, R"({"status":"err","response":"Oracle price unavailable"})",
       R"(cancel failed: {"status":"err","response":"Oracle price unavailable"})"},
      {"ok answer with a per-order error", 200,
       R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[{"error":")" + perOrder + R"("}]}}})",
       "cancel rejected: " + perOrder},
      {"HTTP error", 500, "boom", "post: HTTP 500: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    test::runAsync(d.ioc, [&]() -> awaitable<void> {
      int64_t oid = co_await d.place("o1");
      auto order = d.mgr->oidMap[oid];
      d.reports();
      d.exch.exchangeScript.push_back({c.status, c.body});
      co_await d.command(kBase + std::string("o1.cancel"), R"("order_id":"o1","symbol":"BTC-USDC")");
      auto r = d.reports();
      EXPECT_EQ(topicsOf(r), (std::vector<std::string>{"order.perp.BTC-USDC.o1.relaying", "order.perp.BTC-USDC.o1.exception"}));
      if (r.size() == 2) {
        EXPECT_EQ(meta(r[1], "message"), c.message);
        EXPECT_EQ(meta(r[1], "venue_oid"), std::to_string(oid));
        EXPECT_EQ(meta(r[1], "action"), "cancel");
      }
      EXPECT_EQ(d.mgr->corvaneMap["o1"], oid);
      EXPECT_EQ(d.mgr->oidMap[oid], order);
      EXPECT_EQ(d.mgr->cloidMap[order->cloid], order);
      // Still cancellable.
      co_await d.command(kBase + std::string("o1.cancel"), R"("order_id":"o1","symbol":"BTC-USDC")");
      r = d.reports();
      EXPECT_EQ(topicsOf(r), (std::vector<std::string>{"order.perp.BTC-USDC.o1.relaying", "order.perp.BTC-USDC.o1.cancelled"}));
      EXPECT_TRUE(d.mgr->oidMap.empty());
    });
    EXPECT_EQ(d.log.count("hl: cancel order o1 (oid="), 1u);
  }
}

TEST(OrderLife, RepriceResizeThenCancelTheNewVenueOrder) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    int64_t v1 = co_await d.place("o1", 1, 95);
    auto order = d.mgr->oidMap[v1];
    const std::string cloid = order->cloid;
    d.reports();

    // A new price as text, 0 or below: the exception, no relaying, nothing changed.
    for (const char* bad : {R"("96")", "0", "-1", "null"}) {
      co_await d.command(kBase + std::string("o1.reprice"),
                         R"("order_id":"o1","symbol":"BTC-USDC","meta":{"new_price":)" + std::string(bad) + "}");
      auto r = d.reports();
      EXPECT_EQ(topicsOf(r), std::vector<std::string>{"order.perp.BTC-USDC.o1.exception"}) << bad;
      if (!r.empty()) {
        EXPECT_EQ(meta(r[0], "message"), "missing or invalid new_price in meta");
      }
    }
    co_await d.command(kBase + std::string("o1.resize"), R"("order_id":"o1","symbol":"BTC-USDC")");
    auto r = d.reports();
    if (!r.empty()) {
      EXPECT_EQ(meta(r[0], "message"), "missing or invalid new_qty in meta");
    }
    EXPECT_EQ(d.mgr->oidMap[v1], order);
    EXPECT_EQ(order->orig.Price, 95);

    co_await d.command(kBase + std::string("o1.reprice"), R"("order_id":"o1","symbol":"BTC-USDC","meta":{"new_price":96})");
    r = d.reports();
    EXPECT_EQ(topicsOf(r), (std::vector<std::string>{"order.perp.BTC-USDC.o1.relaying", "order.perp.BTC-USDC.o1.open"}));
    const int64_t v2 = d.mgr->corvaneMap["o1"];
    EXPECT_NE(v2, v1);
    if (r.size() == 2) {
      EXPECT_EQ(meta(r[0], "action"), "reprice");
      EXPECT_EQ(meta(r[0], "venue_oid"), std::to_string(v1));
      auto open = payload(r[1]);
      EXPECT_EQ(open.Price, 96);
      EXPECT_EQ(open.Qty, 1);  // a reprice keeps the quantity
      EXPECT_EQ(open.Meta.size(), 2u);
      EXPECT_EQ(meta(r[1], "action"), "reprice");
      EXPECT_EQ(meta(r[1], "venue_oid"), std::to_string(v2));
    }
    // The replaced id still finds the order for late fills, and so does its client order
    // id, which the amended order keeps at the exchange.
    EXPECT_EQ(d.mgr->oidMap[v1], order);
    EXPECT_EQ(d.mgr->oidMap[v2], order);
    EXPECT_EQ(d.mgr->cloidMap[cloid], order);
    EXPECT_NE(d.exch.exchangeBodies.back().find(R"("c":")" + cloid + "\""), std::string::npos);

    co_await d.command(kBase + std::string("o1.resize"), R"("order_id":"o1","symbol":"BTC-USDC","meta":{"new_qty":2.5})");
    r = d.reports();
    const int64_t v3 = d.mgr->corvaneMap["o1"];
    if (r.size() == 2) {
      auto open = payload(r[1]);
      EXPECT_EQ(open.Qty, 2.5);
      EXPECT_EQ(open.Price, 96);  // a resize keeps the price
      EXPECT_EQ(meta(r[1], "venue_oid"), std::to_string(v3));
    }
    auto side = d.exch.bookSide("BTC", true);
    EXPECT_EQ(side, (std::vector<std::pair<double, double>>{{96, 2.5}}));
    // The id the second amendment replaced finds the order; the first one is let go, and
    // a late update of that first order, found by the client order id, changes nothing.
    EXPECT_EQ(d.mgr->oidMap.size(), 2u);
    EXPECT_FALSE(d.mgr->oidMap.contains(v1));
    EXPECT_EQ(d.mgr->oidMap[v2], order);
    co_await d.update(v1, "canceled", "0", cloid);
    EXPECT_TRUE(d.reports().empty());
    EXPECT_FALSE(order->ended);
    EXPECT_FALSE(d.mgr->oidMap.contains(v1));

    // The cancel goes to the newest venue order.
    co_await d.command(kBase + std::string("o1.cancel"), R"("order_id":"o1","symbol":"BTC-USDC")");
    r = d.reports();
    EXPECT_EQ(topicsOf(r), (std::vector<std::string>{"order.perp.BTC-USDC.o1.relaying", "order.perp.BTC-USDC.o1.cancelled"}));
    EXPECT_NE(d.exch.exchangeBodies.back().find(R"("o":)" + std::to_string(v3)), std::string::npos);
    if (r.size() == 2) {
      EXPECT_EQ(payload(r[1]).LeavesQty, 2.5);
    }
    EXPECT_TRUE(d.exch.bookSide("BTC", true).empty());
  });
  EXPECT_EQ(d.log.count("hl: repriced order=o1 oid="), 1u);
  EXPECT_EQ(d.log.count("new_price=96"), 1u);
  EXPECT_EQ(d.log.count("new_qty=2.5"), 1u);
}

TEST(OrderLife, FailedRepriceLeavesTheOrderAsItWas) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    int64_t v = co_await d.place("o1", 1, 95);
    auto order = d.mgr->oidMap[v];
    d.reports();
    d.exch.exchangeScript.push_back({200, R"({"status":"ok","response":{"type":"batchModify","data":{"statuses":[)"
                                          R"({"error":"Cannot modify canceled or filled order"}]}}})"});
    co_await d.command(kBase + std::string("o1.reprice"), R"("order_id":"o1","symbol":"BTC-USDC","meta":{"new_price":97})");
    auto r = d.reports();
    EXPECT_EQ(topicsOf(r), (std::vector<std::string>{"order.perp.BTC-USDC.o1.relaying", "order.perp.BTC-USDC.o1.exception"}));
    if (r.size() == 2) {
      EXPECT_EQ(meta(r[1], "message"), "modify rejected: Cannot modify canceled or filled order");
      EXPECT_EQ(meta(r[1], "venue_oid"), std::to_string(v));
    }
    EXPECT_EQ(d.mgr->corvaneMap["o1"], v);
    EXPECT_EQ(d.mgr->oidMap[v], order);
    EXPECT_EQ(d.mgr->cloidMap[order->cloid], order);
    EXPECT_EQ(order->orig.Price, 95);

    // Found again by its client order id under a venue id not seen before.
    co_await d.update(v + 100, "canceled", "1", order->cloid);
    r = d.reports();
    EXPECT_EQ(topicsOf(r), std::vector<std::string>{"order.perp.BTC-USDC.o1.cancelled"});

    // Commands for orders that are not tracked, or not live.
    co_await d.command(kBase + std::string("o9.resize"), R"("order_id":"o9","symbol":"BTC-USDC","meta":{"new_qty":1})");
    d.mgr->corvaneMap["o8"] = 4242;
    co_await d.command(kBase + std::string("o8.reprice"), R"("order_id":"o8","symbol":"BTC-USDC","meta":{"new_price":1})");
    r = d.reports();
    EXPECT_EQ(topicsOf(r), (std::vector<std::string>{"order.perp.BTC-USDC.o9.exception", "order.perp.BTC-USDC.o8.exception"}));
    if (r.size() == 2) {
      EXPECT_EQ(meta(r[0], "message"), "order not tracked — may have filled or service restarted");
      EXPECT_EQ(meta(r[1], "message"), "active order not found — may have filled");
    }
  });
  EXPECT_EQ(d.log.count("hl: reprice order o1 (oid="), 1u);
  EXPECT_EQ(d.log.count("hl: resize for unknown order o9"), 1u);
}

TEST(OrderLife, FillsAndUpdatesFollowTheStateTable) {
  struct Step {
    char kind;  // 'f' fill, 'u' update
    std::string a;  // fill size or update status
    std::string b;  // fee or remaining size
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> statuses;  // of the reports, in order
  };
  const std::vector<Case> cases = {
      {"filled after both fills", {{'f', "0.4", "0.0123"}, {'f', "0.6", "0.02"}, {'u', "filled", "0"}}, {"partial", "filled"}},
      {"filled between the fills", {{'f', "0.4", "0.0123"}, {'u', "filled", "0"}, {'f', "0.6", "0.02"}}, {"partial", "filled"}},
      {"canceled with 0.25 left", {{'f', "0.75", "0"}, {'u', "canceled", "0.25"}}, {"partial", "cancelled"}},
      {"margin-canceled", {{'u', "marginCanceled", "1"}}, {"cancelled"}},
      {"fills short of 0.9 by rounding", {{'f', "0.3", "0"}, {'f', "0.6", "0"}, {'u', "filled", "0"}}, {"partial", "filled"}},
      {"updates that end nothing", {{'u', "open", "1"}, {'u', "triggered", "1"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    test::runAsync(d.ioc, [&]() -> awaitable<void> {
      const double qty = std::string(c.name).find("0.9") != std::string::npos ? 0.9 : 1;
      int64_t oid = co_await d.place("o1", qty);
      d.reports();
      for (const auto& s : c.steps) {
        if (s.kind == 'f') {
          co_await d.fill(oid, s.a, s.b);
        } else {
          co_await d.update(oid, s.a, s.b);
        }
      }
      std::vector<std::string> statuses;
      auto r = d.reports();
      for (const auto& e : r) statuses.push_back(payload(e).Status);
      EXPECT_EQ(statuses, c.statuses);
      const bool ended = !c.statuses.empty() && c.statuses.back() != "partial";
      EXPECT_EQ(d.mgr->oidMap.empty(), ended);
      EXPECT_EQ(d.mgr->corvaneMap.empty(), ended);
      if (r.empty()) co_return;
      auto first = payload(r.front());
      auto last = payload(r.back());
      if (c.statuses.front() == "partial" && c.steps[0].a == "0.4") {
        EXPECT_EQ(r.front().Topic, "order.perp.BTC-USDC.o1.filled");
        EXPECT_EQ(first.Qty, 0.4);
        EXPECT_EQ(first.FilledQty, 0.4);
        EXPECT_EQ(first.LeavesQty, 0.6);
        EXPECT_EQ(first.Fee, 0.0123);
        EXPECT_EQ(first.FeeAsset, "USDC");
      }
      if (last.Status == "filled") {
        EXPECT_EQ(last.Qty, qty);
        EXPECT_EQ(last.FilledQty, qty);
        EXPECT_EQ(last.LeavesQty, 0);
        if (c.steps[0].b == "0.0123") {
          EXPECT_DOUBLE_EQ(last.Fee, 0.0323);
        }
      }
      if (last.Status == "cancelled" && c.steps.size() == 2) {
        EXPECT_EQ(last.Qty, 0.25);
        EXPECT_EQ(last.FilledQty, 0.75);
        EXPECT_EQ(last.LeavesQty, 0.25);
      }
    });
  }
}

TEST(OrderLife, FeeIncrementsAndFillsThatChangeNothing) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    int64_t oid = co_await d.place("o1");
    d.reports();
    co_await d.fill(oid, "0", "0.5");         // size 0: nothing of the order changes, the fee still goes on
    co_await d.fill(oid, "abc", "0.25");      // size not a number: likewise
    co_await d.fill(oid + 7, "1", "0.125");   // an order not tracked: its fee still goes on
    co_await d.fill(oid, "0.5", "0");         // a fee of 0 is no increment
    co_await d.fill(oid, "0.1", "-0.01");     // a rebate is one
    co_await d.fill(oid, "0.1", "1", "DOGE");  // a coin without a hub symbol: no increment
    auto incs = d.feeIncrements();
    EXPECT_EQ(incs.size(), 4u);
    if (incs.size() != 4) co_return;
    EXPECT_EQ(incs[0].symbol, "BTC-USDC");
    EXPECT_EQ(incs[0].delta, 0.5);
    EXPECT_EQ(incs[1].delta, 0.25);
    EXPECT_EQ(incs[2].delta, 0.125);
    EXPECT_EQ(incs[3].delta, -0.01);
    auto order = d.mgr->oidMap[oid];
    EXPECT_DOUBLE_EQ(order->filledQty, 0.7);
    EXPECT_DOUBLE_EQ(order->orig.Fee, 0.99);
    EXPECT_EQ(d.reports().size(), 3u);  // one partial per counted fill

    // Updates for orders nobody tracks: without a client order id the skipping line;
    // with an unknown one, nothing at all.
    co_await d.update(777, "filled");
    co_await d.update(778, "filled", "0", "0x00000000000000000000000000000001");
    EXPECT_TRUE(d.reports().empty());
  });
  EXPECT_EQ(d.log.count("hl: orderUpdates oid=777 status=filled: not in oidMap, no cloid — skipping"), 1u);
  EXPECT_EQ(d.log.count("oid=778"), 0u);
  EXPECT_EQ(d.log.count("hl: partial fill order=o1 oid="), 3u);
}

TEST(OrderLife, FilledOnArrivalAndEndedWhilePlacing) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    // Crosses resting liquidity at once: no open report; the fills bring the filled
    // report, priced at the average that placement returned.
    d.exch.addLiquidity("BTC", false, 101, 0.2);
    d.exch.addLiquidity("BTC", false, 102, 5);
    int64_t oid = co_await d.place("o1", 0.5, 103);
    EXPECT_TRUE(d.mgr->oidMap[oid]->pendingFilled);
    co_await d.fill(oid, "0.2");
    co_await d.fill(oid, "0.3");
    auto r = d.reports();
    EXPECT_EQ(topicsOf(r), (std::vector<std::string>{"order.perp.BTC-USDC.o1.relaying", "order.perp.BTC-USDC.o1.filled",
                                                     "order.perp.BTC-USDC.o1.filled"}));
    if (r.size() == 3) {
      EXPECT_EQ(payload(r[1]).Status, "partial");
      EXPECT_EQ(payload(r[2]).Status, "filled");
      EXPECT_DOUBLE_EQ(payload(r[2]).Price, 101.6);
    }
    EXPECT_TRUE(d.mgr->oidMap.empty());

    // The venue cancels the order while placement is still under way: the update finds
    // it by client order id, and placement then sends no open report.
    d.exch.onExchangeRequest = [&] {
      d.exch.onExchangeRequest = nullptr;
      auto cloid = d.mgr->cloidMap.begin()->first;
      asio::co_spawn(d.ioc, d.update(5555, "canceled", "1", cloid), asio::detached);
    };
    co_await d.place("o2", 1, 90);
    co_await test::eventually([&] { return d.sent.size() >= 2; });
    r = d.reports();
    EXPECT_EQ(topicsOf(r), (std::vector<std::string>{"order.perp.BTC-USDC.o2.relaying", "order.perp.BTC-USDC.o2.cancelled"}));
    EXPECT_TRUE(d.mgr->oidMap.empty() && d.mgr->cloidMap.empty() && d.mgr->corvaneMap.empty());
  });
}

TEST(OrderLife, SyncByVenueIdKeepsWhatIsKnownAndAfterRestartByClientId) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    int64_t oid = co_await d.place("o1", 1, 95);
    co_await d.fill(oid, "0.4", "0.01");
    d.reports();

    // A tracked, partly filled order: asked for by venue id, answered from the stored
    // order, and its fill count survives.
    co_await d.command(kBase + std::string("o1.sync"), R"("order_id":"o1","symbol":"BTC-USDC","qty":7)");
    auto open = co_await d.nextReport();
    EXPECT_TRUE(open && open->Topic == "order.perp.BTC-USDC.o1.open");
    if (open) {
      auto p = payload(*open);
      EXPECT_EQ(p.Qty, 1);
      EXPECT_EQ(p.Fee, 0.01);
      EXPECT_EQ(meta(*open, "source"), "sync");
      EXPECT_EQ(meta(*open, "cloid"), "");
    }
    EXPECT_NE(d.exch.infoBodies.back().find(R"("oid":)" + std::to_string(oid)), std::string::npos);
    co_await d.fill(oid, "0.6");
    co_await d.update(oid, "filled");
    auto r = d.reports();
    EXPECT_EQ(r.size(), 1u);
    if (!r.empty()) {
      EXPECT_EQ(payload(r[0]).Status, "filled");
    }

    // After a restart only the client order id from the command finds the order.
    int64_t oid2 = co_await d.place("o2", 2, 94);
    const std::string cloid = d.mgr->oidMap[oid2]->cloid;
    d.reports();
    d.restart();
    co_await d.command(kBase + std::string("o2.sync"), R"("order_id":"o2","symbol":"BTC-USDC","side":"buy","qty":2,"price":94,"meta":{"cloid":")" + cloid + R"("})");
    open = co_await d.nextReport();
    EXPECT_TRUE(open && open->Topic == "order.perp.BTC-USDC.o2.open");
    if (open) {
      EXPECT_EQ(meta(*open, "cloid"), cloid);
    }
    EXPECT_NE(d.exch.infoBodies.back().find(R"("oid":")" + cloid + "\""), std::string::npos);
    co_await d.fill(oid2, "0.5");
    r = d.reports();
    EXPECT_EQ(r.size(), 1u);
    if (!r.empty()) {
      EXPECT_EQ(payload(r[0]).Status, "partial");
    }
    EXPECT_EQ(d.mgr->cloidMap.count(cloid), 1u);

    // Without a client order id (or with one that is not text) nothing can be asked.
    const size_t asked = d.exch.infoBodies.size();
    for (const char* m : {"", R"(,"meta":{"cloid":12})"}) {
      co_await d.command(kBase + std::string("o3.sync"), R"("order_id":"o3","symbol":"BTC-USDC")" + std::string(m));
      auto e = co_await d.nextReport();
      EXPECT_TRUE(e && meta(*e, "message") == "order not tracked and no cloid available — restart may have cleared state");
    }
    EXPECT_EQ(d.exch.infoBodies.size(), asked);
  });
  EXPECT_EQ(d.log.count("hl: sync query order=o1 wallet=" + d.wallet + " oid="), 1u);
  EXPECT_EQ(d.log.count("hl: sync order=o2 status=open"), 1u);
}

TEST(OrderLife, ResolveVenueOrderByStatus) {
  struct Case {
    std::string status;
    std::string trigger;
    std::string topic;  // suffix of the one report, "" for none
    std::string check;  // a meta key=value the report carries
    bool tracked;       // the order is tracked afterwards
  };
  const std::vector<Case> cases = {
      {"open", "sync", ".open", "source=sync", true},
      {"open", "reconcile", "", "", true},
      {"filled", "sync", ".filled", "source=sync", false},
      {"filled", "reconcile", ".filled", "source=reconcile", false},
      {"canceled", "sync", ".cancelled", "source=sync", false},
      {"marginCanceled", "reconcile", ".cancelled", "source=reconcile", false},
      {"unknownOid", "reconcile", ".exception", "message=order not found on exchange", false},
      {"rejected", "sync", ".exception", "message=order rejected: rejected", false},
      {"perpMarginRejected", "reconcile", ".exception", "message=order rejected: perpMarginRejected", false},
      {"scheduledCancel", "reconcile", ".cancelled", "source=reconcile", false},
      {"triggered", "reconcile", "", "", true},
      // A word the service does not know says nothing and tracks nothing.
      {"sleeping", "reconcile", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + "/" + c.trigger);
    Desk d;
    test::runAsync(d.ioc, [&]() -> awaitable<void> {
      OrderPayload o;
      o.OrderID = "o1";
      o.Symbol = "BTC-USDC";
      o.Qty = 2;
      o.Status = "new";
      const venue::orderStatusResult answer{c.status, 4242};
      co_await d.mgr->resolveVenueOrder(d.stop, "order.perp.BTC-USDC.o1", o, "0xabc", answer, c.trigger, 0.5);
      auto r = d.reports();
      EXPECT_EQ(r.size(), c.topic.empty() ? 0u : 1u);
      if (!r.empty()) {
        EXPECT_EQ(r[0].Topic, "order.perp.BTC-USDC.o1" + c.topic);
        auto eq = c.check.find('=');
        EXPECT_EQ(meta(r[0], c.check.substr(0, eq)), c.check.substr(eq + 1));
        auto p = payload(r[0]);
        if (p.Status == "filled") {
          EXPECT_EQ(p.FilledQty, 2);
        }
        if (p.Status == "cancelled") {
          // Without the exchange's remaining size, what the reports said was filled stays filled.
          EXPECT_EQ(p.LeavesQty, 1.5);
          EXPECT_EQ(p.FilledQty, 0.5);
        }
        if (p.Status == "exception") {
          // A rejected order's exception is its placement's.
          EXPECT_EQ(meta(r[0], "action"), c.status.ends_with("ejected") ? "place" : c.trigger);
        }
      }
      EXPECT_EQ(d.mgr->oidMap.contains(4242), c.tracked);
      if (c.tracked) {
        EXPECT_EQ(d.mgr->oidMap[4242]->filledQty, 0.5);  // what the reports said was filled
      }
      EXPECT_EQ(d.mgr->cloidMap.contains("0xabc"), c.tracked);
      EXPECT_EQ(d.mgr->corvaneMap.contains("o1"), c.tracked);
    });
  }
}

TEST(OrderLife, LargeVenueIdsAndAssetIndexesSurvive) {
  std::vector<std::string> coins;
  for (int i = 0; i < 130; ++i) coins.push_back("C" + std::to_string(i));
  coins[129] = "BTC";
  Desk d(coins);
  const int64_t big = (int64_t{1} << 33) + 5;
  d.exch.setNextOid(big);
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    int64_t v1 = co_await d.place("o1");
    EXPECT_EQ(v1, big);
    EXPECT_NE(d.exch.exchangeBodies.back().find(R"("a":129,)"), std::string::npos);
    co_await d.command(kBase + std::string("o1.reprice"), R"("order_id":"o1","symbol":"BTC-USDC","meta":{"new_price":96})");
    EXPECT_NE(d.exch.exchangeBodies.back().find(R"({"oid":8589934597,"order":{"a":129,)"), std::string::npos)
        << d.exch.exchangeBodies.back();
    auto r = d.reports();
    EXPECT_EQ(r.size(), 4u);
    if (r.size() != 4) co_return;
    EXPECT_EQ(meta(r[2], "venue_oid"), "8589934597");
    EXPECT_EQ(meta(r[3], "venue_oid"), "8589934598");
    co_await d.command(kBase + std::string("o1.cancel"), R"("order_id":"o1","symbol":"BTC-USDC")");
    EXPECT_NE(d.exch.exchangeBodies.back().find(R"("cancels":[{"a":129,"o":8589934598}])"), std::string::npos);
    r = d.reports();
    EXPECT_EQ(topicsOf(r), (std::vector<std::string>{"order.perp.BTC-USDC.o1.relaying", "order.perp.BTC-USDC.o1.cancelled"}));
  });
  // The simulated exchange recovered the account's address from each signature over
  // these bytes: a wrong byte would have named another signer and been refused.
  EXPECT_EQ(d.exch.lastSigner, d.wallet);
  EXPECT_EQ(d.log.count("hl: cancel sent order=o1 oid=8589934598"), 1u);
}

// Every status word the exchange ends an order with ends it once, with the report the
// word means, whether the stream or a status query (sync) says it; a word still open, or
// one the service does not know, leaves the order tracked and reports nothing.
TEST(OrderLife, EveryStatusWordGivesItsReport) {
  struct Case {
    std::string word;
    std::string report;   // the status of the one report, or "" for none
    std::string message;  // an exception's
  };
  const Case cases[] = {
      {"canceled", "cancelled", ""},
      {"scheduledCancel", "cancelled", ""},
      {"siblingFilledCanceled", "cancelled", ""},
      {"aCancelWordAddedLaterCanceled", "cancelled", ""},
      {"perpMarginRejected", "exception", "order rejected: perpMarginRejected"},
      {"rejected", "exception", "order rejected: rejected"},
      {"triggered", "", ""},
      {"open", "", ""},
      {"sleeping", "", ""},
  };
  for (const bool bySync : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.word + (bySync ? " by sync" : " on the stream"));
      Desk d;
      test::runAsync(d.ioc, [&]() -> awaitable<void> {
        const int64_t oid = co_await d.place("o1", 1, 95);
        d.reports();
        if (bySync) {
          d.exch.infoScript["orderStatus"] = {200, R"({"status":"order","order":{"order":{"oid":)" + std::to_string(oid) +
                                                       R"(,"coin":"BTC","sz":"1","origSz":"1"},"status":")" + c.word + R"("}})"};
          co_await d.command(kBase + std::string("o1.sync"), R"("order_id":"o1","symbol":"BTC-USDC")");
          co_await test::eventually([&] { return d.log.count("hl: sync order=o1 status=") == 1; });
          co_await test::eventually([&] { return d.sent.size() > 0; }, 300ms);
        } else {
          co_await d.update(oid, c.word, "1");
        }
        auto r = d.reports();
        // A sync of an order still open answers with its open report.
        const std::string expected = c.report.empty() && bySync && (c.word == "open" || c.word == "triggered") ? "open" : c.report;
        std::vector<std::string> got;
        for (const auto& e : r) got.push_back(payload(e).Status);
        EXPECT_EQ(got, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
        if (!c.message.empty() && r.size() == 1) {
          EXPECT_EQ(meta(r[0], "message"), c.message);
          EXPECT_EQ(meta(r[0], "action"), "place");
        }
        EXPECT_EQ(d.mgr->corvaneMap.contains("o1"), c.report.empty());
      });
      if (c.word == "sleeping" && !bySync) {  // once a run: the sync pass logs it no more
        EXPECT_EQ(d.log.count("hl: order status \"sleeping\" is not one the service knows"), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace hl
