// An order's life on a bad day: exchange requests that get no answer, fills that arrive
// before their order is known, amendments under way, and paths that race to report an
// order's end. Every life must be reported, and its end once.

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "support/desk.hpp"
#include "support/manual_clock.hpp"

namespace hl {
namespace {

using sandbox::Exchange;
using test::Desk;
using test::kBase;
using test::meta;
using test::payload;
using test::topicsOf;
using Fault = Exchange::Fault;
using namespace std::chrono_literals;

constexpr int kShortTimeoutMs = 300;

std::string topic(const std::string& id, const std::string& suffix) { return kBase + id + "." + suffix; }

TEST(OrderFaults, APlacementWithoutAnswerIsSettledByItsStatus) {
  struct Case {
    const char* name;
    Fault fault;
    bool statusQueryFails;
    std::vector<std::string> topics;  // of the reports of the command
    std::string message;              // the exception's, by its beginning
    bool tracked;                     // by its venue order id once the command is done
  };
  const Case cases[] = {
      {"taken, answer never comes, rests", {Fault::Hang, true}, false, {topic("o1", "relaying"), topic("o1", "open")}, "", true},
      {"taken, connection reset, filled on arrival", {Fault::Reset, true}, false, {topic("o1", "relaying")}, "", true},
      {"taken, answer unreadable, rests", {Fault::Garble, true}, false, {topic("o1", "relaying"), topic("o1", "open")}, "", true},
      {"never taken, answer unreadable", {Fault::Garble, false}, false, {topic("o1", "relaying"), topic("o1", "exception")},
       "parse response: ", false},
      {"taken, the gateway answers 504, rests", {Fault::Gateway, true}, false, {topic("o1", "relaying"), topic("o1", "open")},
       "", true},
      {"never taken, the gateway answers 502", {Fault::Gateway, false, 0, 502}, false,
       {topic("o1", "relaying"), topic("o1", "exception")}, "post: HTTP 502: ", false},
      {"taken, answer never comes, status query fails", {Fault::Hang, true}, true,
       {topic("o1", "relaying"), topic("o1", "exception")}, "outcome unknown: post: Post \"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.cfg.RequestTimeoutMs = kShortTimeoutMs;
    test::runAsync(d.ioc, [&]() -> awaitable<void> {
      const bool onArrival = std::string(c.name).find("on arrival") != std::string::npos;
      if (onArrival) d.exch.addLiquidity("BTC", false, 94, 1);
      if (c.statusQueryFails) d.exch.infoScript["orderStatus"] = {500, "busy"};
      d.exch.exchangeFaults.push_back(c.fault);
      co_await d.place("o1", 1, 95);
      auto r = d.reports();
      EXPECT_EQ(topicsOf(r), c.topics);
      if (!c.message.empty() && !r.empty()) {
        EXPECT_TRUE(meta(r.back(), "message").starts_with(c.message)) << meta(r.back(), "message");
      }
      if (c.topics.back().ends_with(".open")) {
        EXPECT_EQ(meta(r.back(), "cloid"), meta(r.front(), "cloid"));
      }
      EXPECT_EQ(d.mgr->corvaneMap.contains("o1"), c.tracked);
      if (onArrival) {
        // As a placement filled on arrival: the fill brings the filled report.
        const int64_t oid = d.mgr->corvaneMap["o1"];
        EXPECT_TRUE(d.mgr->oidMap[oid]->pendingFilled);
        co_await d.fill(oid, "1");
        EXPECT_EQ(topicsOf(d.reports()), std::vector<std::string>{topic("o1", "filled")});
      }
      if (c.statusQueryFails) {
        // Its client order id still finds it: the exchange's updates and fills report it,
        // the first sign that it rests with an "open" report.
        EXPECT_EQ(d.mgr->cloidMap.size(), 1u);
        if (d.mgr->cloidMap.size() != 1) co_return;
        const std::string cloid = d.mgr->cloidMap.begin()->first;
        const int64_t oid = 1000;  // the sandbox's first venue order id
        co_await d.update(oid, "open", "1", cloid);
        EXPECT_EQ(d.mgr->corvaneMap["o1"], oid);
        co_await d.fill(oid, "1");
        co_await d.update(oid, "filled");
        auto later = d.reports();
        EXPECT_EQ(topicsOf(later), (std::vector<std::string>{topic("o1", "open"), topic("o1", "filled")}));
        if (later.size() == 2) {
          EXPECT_EQ(meta(later[0], "venue_oid"), std::to_string(oid));
          EXPECT_EQ(payload(later[1]).Status, "filled");
        }
      }
    });
  }
}

// A placement whose outcome stayed unknown (its status query failed too) is asked about
// again in the background: an order the exchange took is reported open; one it never
// took is forgotten once the patience for a slow exchange has run out.
TEST(OrderFaults, APlacementOfUnknownOutcomeIsSettledInTheBackground) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "never taken");
    Desk d;
    d.cfg.RequestTimeoutMs = kShortTimeoutMs;
    d.mgr->unknownPlacementPatience = 1500ms;
    test::runAsync(d.ioc, [&]() -> awaitable<void> {
      d.exch.infoScript["orderStatus"] = {500, "busy"};
      d.exch.exchangeFaults.push_back({Fault::Hang, taken});
      co_await d.place("o1", 1, 95);
      EXPECT_EQ(topicsOf(d.reports()), (std::vector<std::string>{topic("o1", "relaying"), topic("o1", "exception")}));
      d.exch.infoScript.clear();
      if (taken) {
        auto open = co_await d.nextReport();
        EXPECT_TRUE(open && open->Topic == topic("o1", "open")) << (open ? open->Topic : "none");
        EXPECT_EQ(d.mgr->corvaneMap["o1"], 1000);
      } else {
        EXPECT_TRUE(co_await test::eventually([&] { return d.mgr->cloidMap.empty(); }, 6000ms));
        EXPECT_TRUE(d.reports().empty());
      }
    });
    EXPECT_EQ(d.log.count("the exchange does not know it — forgotten"), taken ? 0u : 1u);
  }
}

// The stream shows the order resting while its placement's answer is lost and the status
// query fails: the exchange took it, so it is reported open, not of unknown outcome.
TEST(OrderFaults, APlacementTheStreamShowedIsOpenThoughItsAnswersWereLost) {
  Desk d;
  d.cfg.RequestTimeoutMs = kShortTimeoutMs;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    d.exch.infoScript["orderStatus"] = {500, "busy"};
    d.exch.exchangeFaults.push_back({Fault::Hang, true});
    asio::co_spawn(
        d.ioc,
        [&]() -> awaitable<void> {
          co_await test::eventually([&] { return d.exch.exchangeBodies.size() == 1 && d.mgr->cloidMap.size() == 1; });
          const std::string cloid = d.mgr->cloidMap.begin()->first;
          co_await d.update(1000, "open", "1", cloid);
        },
        asio::detached);
    co_await d.place("o1", 1, 95);
    EXPECT_EQ(topicsOf(d.reports()), (std::vector<std::string>{topic("o1", "relaying"), topic("o1", "open")}));
    EXPECT_EQ(d.mgr->corvaneMap["o1"], 1000);
  });
}

TEST(OrderFaults, ACancelOrAmendmentWithoutAnswerFollowsWhatTheExchangeSays) {
  struct Case {
    const char* name;
    const char* command;  // suffix and meta
    Fault fault;
    bool statusQueryFails;
    std::vector<std::string> statuses;  // of the command's reports
    std::string message;                // the exception's, by its beginning
    bool stillTracked;
  };
  const Case cases[] = {
      {"cancel taken", "cancel", {Fault::Hang, true}, false, {"relaying", "cancelled"}, "", false},
      {"cancel never taken: refused, order stays", "cancel", {Fault::Hang, false}, false, {"relaying", "exception"},
       "post: Post \"", true},
      {"cancel taken, status unknown", "cancel", {Fault::Reset, true}, true, {"relaying", "exception"},
       "outcome unknown: ", true},
      {"reprice taken", "reprice", {Fault::Reset, true}, false, {"relaying", "open"}, "", true},
      {"reprice never taken", "reprice", {Fault::Hang, false}, false, {"relaying", "exception"}, "post: Post \"", true},
      {"resize taken, status unknown", "resize", {Fault::Garble, true}, true, {"relaying", "exception"},
       "outcome unknown: parse response: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.cfg.RequestTimeoutMs = kShortTimeoutMs;
    test::runAsync(d.ioc, [&]() -> awaitable<void> {
      const int64_t v = co_await d.place("o1", 1, 95);
      auto order = d.mgr->oidMap[v];
      d.reports();
      d.exch.exchangeFaults.push_back(c.fault);
      if (c.statusQueryFails) d.exch.infoScript["orderStatus"] = {500, "busy"};
      const std::string cmd = c.command;
      std::string fields = R"("order_id":"o1","symbol":"BTC-USDC")";
      if (cmd == "reprice") fields += R"(,"meta":{"new_price":96})";
      if (cmd == "resize") fields += R"(,"meta":{"new_qty":2})";
      co_await d.command(kBase + std::string("o1.") + cmd, fields);
      auto r = d.reports();
      std::vector<std::string> statuses;
      for (const auto& e : r) statuses.push_back(payload(e).Status);
      EXPECT_EQ(statuses, c.statuses);
      if (!c.message.empty() && !r.empty()) {
        EXPECT_TRUE(meta(r.back(), "message").starts_with(c.message)) << meta(r.back(), "message");
        EXPECT_EQ(meta(r.back(), "venue_oid"), std::to_string(v));
      }
      EXPECT_EQ(d.mgr->corvaneMap.contains("o1"), c.stillTracked);
      if (!c.stillTracked) co_return;
      // Tracked under the id the exchange holds it by.
      const auto resting = d.exch.bookSide("BTC", true);
      const int64_t now = d.mgr->corvaneMap["o1"];
      EXPECT_EQ(d.mgr->oidMap[now], order);
      if (c.statuses.back() == "open") {
        EXPECT_NE(now, v);
        EXPECT_EQ(meta(r.back(), "venue_oid"), std::to_string(now));
        EXPECT_EQ(order->orig.Price, 96);
      } else if (!c.statusQueryFails) {
        EXPECT_EQ(now, v);
        EXPECT_EQ(order->orig.Price, 95);
      }
      if (!c.statusQueryFails) {
        EXPECT_EQ(resting.size(), 1u);
      }
    });
  }
}

// The exchange says "filled" but a fill never comes: after a grace the order's status
// ends it, with the exchange's numbers.
TEST(OrderFaults, AFilledOrderWhoseFillsNeverAddUpIsEndedByItsStatus) {
  Desk d;
  d.mgr->filledGrace = 200ms;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    const int64_t v = co_await d.place("o1", 1, 95);
    d.reports();
    d.exch.takeLiquidity("BTC", false, 95, 1);  // filled at the exchange
    co_await d.fill(v, "0.4", "0.02");
    co_await d.update(v, "filled");  // the fill of 0.6 is lost
    EXPECT_TRUE(co_await test::eventually([&] { return d.sent.size() >= 2; }, 3000ms));
    auto r = d.reports();
    std::vector<std::string> statuses;
    for (const auto& e : r) statuses.push_back(payload(e).Status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"partial", "filled"}));
    if (r.size() == 2) {
      EXPECT_EQ(payload(r[1]).FilledQty, 1);
    }
    EXPECT_TRUE(d.mgr->oidMap.empty() && d.mgr->cloidMap.empty() && d.mgr->corvaneMap.empty());
    // The lost fill turning up late counts for nothing more.
    co_await d.fill(v, "0.6", "0.03");
    EXPECT_TRUE(d.reports().empty());
  });
  EXPECT_EQ(d.log.count("hl: order=o1 oid=1000 filled at the exchange with 0.4 of 1 in fills — ended by its status"), 1u);
}

// The check after a stream gap is tried again until it has settled every tracked order.
TEST(OrderFaults, TheGapCheckIsTriedAgainUntilItSettles) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await d.place("o1", 1, 95), 1000);
    d.reports();
    d.exch.takeLiquidity("BTC", false, 95, 1);  // filled at the exchange, in the gap
    d.exch.infoScript["openOrders"] = {502, "bad gateway"};
    asio::co_spawn(d.ioc, d.mgr->checkTrackedOrders(d.stop), asio::detached);
    EXPECT_TRUE(co_await test::eventually([&] { return d.log.count("hl: stream gap check: ") == 1; }));
    d.exch.infoScript.clear();
    auto filled = co_await d.nextReport();
    EXPECT_TRUE(filled && filled->Topic == topic("o1", "filled")) << (filled ? filled->Topic : "none");
    EXPECT_FALSE(d.mgr->corvaneMap.contains("o1"));
  });
  EXPECT_EQ(d.log.count("hl: stream gap check order=o1 oid=1000 status=filled"), 1u);
}

// After a restart, the fills between reconciliation and the stream's first subscription
// come only in its first snapshot: those beyond what reconciliation counted count once,
// and the order's status ends it.
TEST(OrderFaults, FillsBeforeTheFirstSubscriptionCountOnce) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    const int64_t v = co_await d.place("o1", 1, 95);
    d.exch.takeLiquidity("BTC", false, 95, 0.4);
    d.restart();
    d.reports();
    // Reconciliation tracks it again with the 0.4 its reports said was filled.
    const hub::OrderPayload o = *json::decodeAs<hub::OrderPayload>(
        R"({"order_id":"o1","account_id":"a1","symbol":"BTC-USDC","side":"buy","qty":1,"price":95})");
    // Named first: GCC 12 destroys such temporaries twice in a co_await.
    const venue::orderStatusResult open{"open", v, 0.6, 1};
    const std::string base = kBase + std::string("o1"), cloid, trigger = "reconcile";
    co_await d.mgr->resolveVenueOrder(d.stop, base, o, cloid, open, trigger, 0.4);
    d.exch.takeLiquidity("BTC", false, 95, 0.6);  // before the stream is subscribed
    std::vector<venue::WsFill> snapshot(2);
    snapshot[0] = {"BTC", "95", "0.6", "B", 2000, v, 12, "0.03", "USDC"};  // newest first, as it may come
    snapshot[1] = {"BTC", "95", "0.4", "B", 1000, v, 11, "0.02", "USDC"};
    co_await d.mgr->processFillSnapshot(d.stop, snapshot);
    auto filled = co_await d.nextReport();
    EXPECT_TRUE(filled && filled->Topic == topic("o1", "filled")) << (filled ? filled->Topic : "none");
    if (filled) {
      EXPECT_EQ(payload(*filled).Status, "filled");
      EXPECT_DOUBLE_EQ(payload(*filled).Fee, 0.03);
    }
    co_await d.fill(v, "0.6", "0.03", "BTC", 12);  // the same trade live: counts for nothing
    co_await test::eventually([] { return false; }, 200ms);
    EXPECT_TRUE(d.reports().empty());
  });
  EXPECT_EQ(d.log.count("hl: first fills after the start: 1 fill(s)"), 1u);
}

// A reprice whose new order fills on arrival is settled by the order's status; the order
// ends under its new id and its hub order id is let go, so a later cancel is answered.
TEST(OrderFaults, AnAmendmentFilledOnArrivalEndsTheOrderUnderEveryId) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    co_await d.place("o1", 1, 95);
    d.exch.addLiquidity("BTC", false, 96, 5);
    d.reports();
    co_await d.command(kBase + std::string("o1.reprice"), R"("order_id":"o1","symbol":"BTC-USDC","meta":{"new_price":96})");
    std::vector<std::string> statuses;
    for (const auto& e : d.reports()) statuses.push_back(payload(e).Status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"relaying", "filled"}));
    EXPECT_TRUE(d.mgr->oidMap.empty() && d.mgr->cloidMap.empty() && d.mgr->corvaneMap.empty());
    co_await d.command(kBase + std::string("o1.cancel"), R"("order_id":"o1","symbol":"BTC-USDC")");
    auto r = d.reports();
    EXPECT_EQ(topicsOf(r), std::vector<std::string>{topic("o1", "exception")});
  });
}

TEST(OrderFaults, FillsBeforeTheirOrderIsKnownWaitForIt) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    // The fill streams in before the placement's answer gives its venue order id.
    d.exch.setNextOid(7000);
    co_await d.fill(7000, "0.4", "0.01");
    EXPECT_EQ(d.mgr->waitingFills(), 1u);
    EXPECT_EQ(d.feeIncrements().size(), 1u);  // its fee goes on at once
    const int64_t oid = co_await d.place("o1", 1, 95);
    EXPECT_EQ(oid, 7000);
    auto r = d.reports();
    std::vector<std::string> statuses;
    for (const auto& e : r) statuses.push_back(payload(e).Status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"relaying", "open", "partial"}));
    if (r.size() == 3) {
      EXPECT_EQ(payload(r[2]).FilledQty, 0.4);
      EXPECT_EQ(payload(r[2]).Fee, 0.01);
    }
    EXPECT_EQ(d.mgr->waitingFills(), 0u);
    EXPECT_TRUE(d.feeIncrements().empty());  // not a second time

    // A fill of an order nobody tracks waits, and is never applied to another.
    co_await d.fill(9999, "1");
    co_await d.fill(oid, "0.6");
    co_await d.update(oid, "filled");
    EXPECT_EQ(topicsOf(d.reports()), std::vector<std::string>{topic("o1", "filled")});
    EXPECT_EQ(d.mgr->waitingFills(), 1u);

    // A fill that waited past its time is never applied: by then its order may count it
    // already (from the exchange's own numbers), and it would count twice.
    test::ManualClock clk;
    test::ClockScope scope(&clk);
    d.exch.setNextOid(8000);
    co_await d.fill(8000, "0.5");
    clk.advance(orders::orderManager::kFillWait + 1s);
    EXPECT_EQ(co_await d.place("o3", 1, 95), 8000);
    EXPECT_EQ(topicsOf(d.reports()), (std::vector<std::string>{topic("o3", "relaying"), topic("o3", "open")}));
  });
}

TEST(OrderFaults, AnOrderUnderAmendmentKeepsItsFillsAndItsClientOrderId) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    const int64_t v = co_await d.place("o1", 1, 95);
    auto order = d.mgr->oidMap[v];
    const std::string cloid = order->cloid;
    d.reports();
    // While the exchange takes its time to answer the reprice, the old order fills in
    // part and the exchange reports it replaced (cancelled) and the new one open.
    d.exch.exchangeFaults.push_back({Fault::Delay, true, 300});
    bool done = false;
    asio::co_spawn(
        d.ioc,
        [&]() -> awaitable<void> {
          co_await d.command(kBase + std::string("o1.reprice"), R"("order_id":"o1","symbol":"BTC-USDC","meta":{"new_price":96})");
          done = true;
        },
        asio::detached);
    co_await test::eventually([&] { return d.exch.exchangeBodies.size() == 2; });
    const int64_t n = v + 1;
    co_await d.fill(v, "0.3", "0.01");
    co_await d.update(v, "canceled", "0.7", cloid);
    co_await d.update(n, "open", "1", cloid);
    EXPECT_FALSE(order->ended);
    co_await test::eventually([&] { return done; });
    auto r = d.reports();
    std::vector<std::string> statuses;
    for (const auto& e : r) statuses.push_back(payload(e).Status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"relaying", "partial", "open"}));
    if (r.size() == 3) {
      EXPECT_EQ(payload(r[1]).FilledQty, 0.3);
      EXPECT_EQ(meta(r[2], "venue_oid"), std::to_string(n));
    }
    // The amendment named the order's client order id, and the exchange kept it.
    EXPECT_NE(d.exch.exchangeBodies.back().find(R"("c":")" + cloid + "\""), std::string::npos);
    EXPECT_EQ(d.mgr->corvaneMap["o1"], n);
    EXPECT_EQ(d.mgr->oidMap[n], order);
    // A late update of the replaced order changes nothing; the rest of the fill ends it.
    co_await d.update(v, "canceled", "0.7", cloid);
    EXPECT_TRUE(d.reports().empty());
    co_await d.fill(n, "0.7");
    co_await d.update(n, "filled", "0", cloid);
    r = d.reports();
    EXPECT_EQ(topicsOf(r), std::vector<std::string>{topic("o1", "filled")});
    if (r.size() == 1) {
      EXPECT_EQ(payload(r[0]).Status, "filled");
      EXPECT_DOUBLE_EQ(payload(r[0]).Fee, 0.01);
    }
    EXPECT_TRUE(d.mgr->oidMap.empty() && d.mgr->cloidMap.empty() && d.mgr->corvaneMap.empty());

    // An end the exchange made during an amendment that then fails is reported after it.
    const int64_t w = co_await d.place("o2", 1, 90);
    auto second = d.mgr->oidMap[w];
    d.reports();
    d.exch.exchangeScript.push_back({200, R"({"status":"ok","response":{"type":"batchModify","data":{"statuses":[)"
                                          R"({"error":"Cannot modify canceled or filled order"}]}}})"});
    d.exch.onExchangeRequest = [&d, w, cloid = second->cloid] {
      asio::co_spawn(d.ioc, d.update(w, "marginCanceled", "1", cloid), asio::detached);
    };
    co_await d.command(kBase + std::string("o2.resize"), R"("order_id":"o2","symbol":"BTC-USDC","meta":{"new_qty":3})");
    d.exch.onExchangeRequest = nullptr;
    co_await test::eventually([&] { return d.sent.size() >= 3; });
    statuses.clear();
    for (const auto& e : d.reports()) statuses.push_back(payload(e).Status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"relaying", "exception", "cancelled"}));

    // The amended order fills before the amendment's answer comes: every id the stream
    // named for it is let go with it.
    const int64_t x = co_await d.place("o3", 1, 91);
    const std::string cloid3 = d.mgr->oidMap[x]->cloid;
    d.reports();
    const size_t requests = d.exch.exchangeBodies.size();
    d.exch.exchangeFaults.push_back({Fault::Delay, true, 300});
    done = false;
    asio::co_spawn(
        d.ioc,
        [&]() -> awaitable<void> {
          co_await d.command(kBase + std::string("o3.reprice"), R"("order_id":"o3","symbol":"BTC-USDC","meta":{"new_price":92})");
          done = true;
        },
        asio::detached);
    co_await test::eventually([&] { return d.exch.exchangeBodies.size() == requests + 1; });
    const int64_t y = x + 1;
    co_await d.update(x, "canceled", "1", cloid3);
    co_await d.update(y, "open", "1", cloid3);
    co_await d.fill(y, "1");
    co_await d.update(y, "filled", "0", cloid3);
    co_await test::eventually([&] { return done; });
    statuses.clear();
    for (const auto& e : d.reports()) statuses.push_back(payload(e).Status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"relaying", "filled"}));
    EXPECT_TRUE(d.mgr->oidMap.empty() && d.mgr->cloidMap.empty() && d.mgr->corvaneMap.empty());
  });
}

TEST(OrderFaults, OneFinalReportWhoeverSeesTheEndFirst) {
  struct Case {
    const char* name;
    bool filledAtExchange;  // when the sync's query is answered
  };
  for (const Case c : {Case{"a stale open", false}, Case{"a second filled", true}}) {
    SCOPED_TRACE(c.name);
    Desk d;
    test::runAsync(d.ioc, [&]() -> awaitable<void> {
      const int64_t oid = co_await d.place("o1", 1, 95);
      d.reports();
      if (c.filledAtExchange) d.exch.takeLiquidity("BTC", false, 95, 1);
      // The sync's question is answered late; meanwhile the stream ends the order.
      d.exch.infoDelayMs["orderStatus"] = 300;
      co_await d.command(kBase + std::string("o1.sync"), R"("order_id":"o1","symbol":"BTC-USDC")");
      co_await test::eventually([&] { return d.exch.infoBodies.size() == 1; });
      co_await d.fill(oid, "1");
      co_await d.update(oid, "filled");
      co_await test::eventually([&] { return d.log.count("hl: sync order=o1 status=") == 1; });
      co_await test::eventually([&] { return d.log.count("already ended") == 1; }, 1000ms);
      auto r = d.reports();
      EXPECT_EQ(topicsOf(r), std::vector<std::string>{topic("o1", "filled")});
      EXPECT_TRUE(d.mgr->oidMap.empty() && d.mgr->cloidMap.empty() && d.mgr->corvaneMap.empty());
    });
    EXPECT_EQ(d.log.count("hl: sync order=o1: already ended, nothing to report"), 1u);
  }
}


// Fills that complete an order whose "filled" update never reached the service (it came
// while a late reconciliation had not registered the order yet): the order's status,
// asked after the grace, ends it with its filled report.
TEST(OrderFaults, FillsThatCompleteAnOrderWithoutItsFilledUpdateEndIt) {
  Desk d;
  d.mgr->filledGrace = 200ms;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    const int64_t oid = co_await d.place("o1", 1, 95);
    d.reports();
    d.exch.takeLiquidity("BTC", false, 95, 1);  // filled at the exchange
    co_await d.fill(oid, "0.4", "0", "BTC", 1);
    co_await d.fill(oid, "0.6", "0", "BTC", 2);
    auto r = d.reports();
    EXPECT_EQ(topicsOf(r), std::vector<std::string>{topic("o1", "filled")});  // the first part's partial
    auto last = co_await d.nextReport();
    EXPECT_TRUE(last && payload(*last).Status == "filled");
    if (last) {
      EXPECT_EQ(payload(*last).FilledQty, 1);
    }
    EXPECT_TRUE(d.mgr->oidMap.empty() && d.mgr->cloidMap.empty() && d.mgr->corvaneMap.empty());
  });
}

// A fill made at the exchange just before a cancel may reach the service after the
// cancel's answer: the cancelled report waits for the exchange's end of the order, which
// knows it, and meanwhile the order takes no other command.
TEST(OrderFaults, ACancelledReportWaitsForTheExchangesEnd) {
  Desk d;
  d.mgr->cancelGrace = 10s;  // the stream ends it here, not the status query
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    const int64_t oid = co_await d.place("o1", 1, 95);
    d.exch.takeLiquidity("BTC", false, 95, 0.3);
    d.reports();
    co_await d.command(kBase + std::string("o1.cancel"), R"("order_id":"o1","symbol":"BTC-USDC")");
    EXPECT_EQ(topicsOf(d.reports()), std::vector<std::string>{topic("o1", "relaying")});
    const size_t posts = d.exch.exchangeBodies.size();
    co_await d.command(kBase + std::string("o1.reprice"), R"("order_id":"o1","symbol":"BTC-USDC","meta":{"new_price":96})");
    auto r = d.reports();
    EXPECT_EQ(topicsOf(r), std::vector<std::string>{topic("o1", "exception")});
    EXPECT_EQ(d.exch.exchangeBodies.size(), posts);

    co_await d.fill(oid, "0.3", "0.01", "BTC", 77);
    co_await d.update(oid, "canceled", "0.7");
    r = d.reports();
    EXPECT_EQ(topicsOf(r), (std::vector<std::string>{topic("o1", "filled"), topic("o1", "cancelled")}));
    if (r.size() == 2) {
      EXPECT_EQ(payload(r[0]).Status, "partial");
      EXPECT_EQ(payload(r[1]).FilledQty, 0.3);
      EXPECT_EQ(payload(r[1]).LeavesQty, 0.7);
      EXPECT_EQ(payload(r[1]).Fee, 0.01);
    }
    EXPECT_TRUE(d.mgr->oidMap.empty() && d.mgr->cloidMap.empty() && d.mgr->corvaneMap.empty());
    EXPECT_EQ(d.exch.infoBodies.size(), 0u);  // the stream's word needs no query
  });
}

// A sync asked before a reprice and answered after it names the replaced venue id: the
// answer changes nothing and reports nothing, and the next cancel reaches the live order.
TEST(OrderFaults, AnAnswerAboutAReplacedIdChangesNothing) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    const int64_t v = co_await d.place("o1", 1, 95);
    d.reports();
    d.exch.infoDelayMs["orderStatus"] = 300;
    co_await d.command(kBase + std::string("o1.sync"), R"("order_id":"o1","symbol":"BTC-USDC")");
    co_await d.command(kBase + std::string("o1.reprice"), R"("order_id":"o1","symbol":"BTC-USDC","meta":{"new_price":96})");
    const int64_t n = d.mgr->corvaneMap["o1"];
    EXPECT_NE(n, v);
    EXPECT_TRUE(co_await test::eventually([&] { return d.log.count("hl: sync order=o1 status=open") == 1; }));
    co_await test::eventually([] { return false; }, 100ms);
    std::vector<std::string> statuses;
    for (const auto& e : d.reports()) statuses.push_back(payload(e).Status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"relaying", "open"}));
    EXPECT_EQ(d.mgr->corvaneMap["o1"], n);
    d.exch.infoDelayMs.clear();
    co_await d.command(kBase + std::string("o1.cancel"), R"("order_id":"o1","symbol":"BTC-USDC")");
    statuses.clear();
    for (const auto& e : d.reports()) statuses.push_back(payload(e).Status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"relaying", "cancelled"}));
    EXPECT_TRUE(d.exch.bookSide("BTC", true).empty());
  });
  EXPECT_EQ(d.log.count("hl: sync order=o1 oid="), 1u);
}

// After a restart, reconciliation knows what was filled before it, and finds an order an
// earlier version amended without its client order id by the venue order id on record.
TEST(OrderFaults, ReconciliationAfterARestartKeepsFillsAndFindsAmendedOrders) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    std::vector<hub::Envelope> history;
    auto keep = [&] {
      for (auto& e : d.reports()) {
        e.TS = hl::clock().wallNs() + static_cast<int64_t>(history.size());
        history.push_back(e);
      }
    };
    // o1 rests, is filled 0.4 (reported), and a refused cancel is its latest report.
    const int64_t v1 = co_await d.place("o1", 1, 95);
    d.exch.takeLiquidity("BTC", false, 95, 0.4);
    co_await d.fill(v1, "0.4", "0.02");
    d.exch.exchangeScript.push_back({200, R"({"status":"ok","response":{"type":"cancel","data":{"statuses":[)"
                                          R"({"error":"busy"}]}}})"});
    co_await d.command(kBase + std::string("o1.cancel"), R"("order_id":"o1","symbol":"BTC-USDC")");
    keep();
    EXPECT_EQ(payload(history.back()).Status, "exception");
    // o2 rests and is repriced the way an earlier version did it: without its client order id.
    const int64_t v2 = co_await d.place("o2", 1, 94);
    keep();
    const venue::Signer signer{&d.key.key, ""};  // named first: GCC 12 destroys such temporaries twice in a co_await
    auto moved = co_await venue::modifyOrder(d.http, background(d.stop), d.cfg, signer, 0, v2, true, 93, 1, false, false);
    EXPECT_TRUE(moved);
    if (!moved) co_return;
    hub::Envelope open = history.back();
    open.ID = hub::newID();
    open.TS += 1000;
    open.Payload.text = R"({"order_id":"o2","account_id":"a1","symbol":"BTC-USDC","side":"buy","qty":1,"price":93,)"
                        R"("status":"open","meta":{"action":"reprice","venue_oid":)" + std::to_string(*moved) + "}}";
    history.push_back(open);
    for (const auto& e : history) d.hubSim.store(e);
    d.hubSim.setOpenOrders("order.perp.BTC-USDC", {"o1", "o2"});  // what the hub still holds open

    // A sync by the client order id finds the amended order through the history too.
    d.restart();
    const std::string cloid2 = meta(history[history.size() - 3], "cloid");
    co_await d.command(kBase + std::string("o2.sync"),
                       R"("order_id":"o2","symbol":"BTC-USDC","meta":{"cloid":")" + cloid2 + R"("})");
    auto synced = co_await d.nextReport();
    EXPECT_TRUE(synced && synced->Topic == topic("o2", "open")) << (synced ? synced->Topic : "none");
    EXPECT_EQ(d.mgr->corvaneMap["o2"], *moved);

    d.restart();
    hub::RouteConfig route;
    route.Topics.Order = "order.perp.BTC-USDC";
    co_await d.mgr->reconcileOpenOrders(background(d.stop).withTimeout(10s), route);
    EXPECT_TRUE(d.reports().empty());  // both still rest: nothing to report
    EXPECT_EQ(d.mgr->corvaneMap["o1"], v1);
    EXPECT_EQ(d.mgr->corvaneMap["o2"], *moved);

    // The rest of o1's fill completes it: no partial, one filled with every fee.
    co_await d.fill(v1, "0.6", "0.03");
    EXPECT_TRUE(d.reports().empty());
    co_await d.update(v1, "filled");
    auto r = d.reports();
    // Reported on the route's order topic, as every order reconciliation tracks again.
    EXPECT_EQ(topicsOf(r), std::vector<std::string>{"order.perp.BTC-USDC.filled"});
    if (!r.empty()) {
      EXPECT_EQ(payload(r[0]).Status, "filled");
      EXPECT_EQ(payload(r[0]).FilledQty, 1);
      EXPECT_DOUBLE_EQ(payload(r[0]).Fee, 0.05);
      // About this order as it is: nothing carried over from the refused cancel on record.
      EXPECT_EQ(meta(r[0], "venue_oid"), std::to_string(v1));
      EXPECT_EQ(meta(r[0], "cloid"), meta(history.front(), "cloid"));
      for (const char* stale : {"message", "action", "source", "requested_by"})
        EXPECT_EQ(meta(r[0], stale), "<absent>") << stale;
    }
  });
  EXPECT_EQ(d.log.count("hl: reconcile query order=o2 oid="), 1u);
  EXPECT_EQ(d.log.count("hl: sync query order=o2 wallet="), 2u);  // by client order id, then by venue order id
}


// A command the account's full queue could not take is answered on the topic its
// reports would have had, naming its action.
TEST(OrderFaults, ACommandDroppedForAFullQueueIsAnswered) {
  Desk d;
  struct Case {
    std::string topic, status, reportTopic, action;
  } cases[] = {
      {"order.perp.BTC-USDC.o1", "new", "order.perp.BTC-USDC.o1.exception", "place"},
      {"order.perp.BTC-USDC.o1.cancel", "", "order.perp.BTC-USDC.o1.exception", "cancel"},
      {"expiry.perp.BTC-USDC.o1", "", "order.perp.BTC-USDC.o1.exception", "expiry"},
      {"order.perp.BTC-USDC.o1.reprice", "", "order.perp.BTC-USDC.o1.exception", "reprice"},
      {"order.perp.BTC-USDC.o1.resize", "", "order.perp.BTC-USDC.o1.exception", "resize"},
      {"order.perp.BTC-USDC.o1.sync", "", "order.perp.BTC-USDC.o1.exception", "sync"},
      {"order.perp.BTC-USDC.o1", "open", "", ""},  // not a command: nothing to answer
  };
  for (const auto& c : cases) {
    hub::Envelope e;
    e.Type = "order";
    e.Topic = c.topic;
    e.Payload.text = R"({"order_id":"o1","symbol":"BTC-USDC","status":")" + c.status + R"("})";
    auto r = d.mgr->droppedCommandReport(e);
    EXPECT_EQ(r.has_value(), !c.reportTopic.empty()) << c.topic;
    if (!r) continue;
    EXPECT_EQ(r->Topic, c.reportTopic);
    EXPECT_EQ(meta(*r, "action"), c.action);
    EXPECT_EQ(meta(*r, "message"), "command queue full — command dropped");
    EXPECT_EQ(payload(*r).AccountID, "a1");
  }
}

}  // namespace
}  // namespace hl
