// Bursts of commands on one account: each run of one kind goes to the exchange as one
// request, and every command keeps its own checks and reports.

#include <gtest/gtest.h>

#include "support/desk.hpp"
#include "venue/budget.hpp"

namespace hl {
namespace {

using namespace std::chrono_literals;
using hub::Envelope;
using test::Desk;
using test::kBase;
using test::meta;
using test::payload;
using test::topicsOf;
using Fault = sandbox::Exchange::Fault;

Envelope cmd(std::string topic, std::string fields) {
  Envelope e;
  e.Type = "order";
  e.Topic = std::move(topic);
  e.Payload.text = "{" + fields + "}";
  return e;
}
Envelope buy(const std::string& id, double qty, double price, std::string extra = "") {
  return cmd(kBase + id, R"("order_id":")" + id + R"(","symbol":"BTC-USDC","side":"buy","status":"new","qty":)" +
                             json::encode(qty).value() + R"(,"price":)" + json::encode(price).value() + extra);
}
Envelope cancel(const std::string& id) {
  return cmd(kBase + id + ".cancel", R"("order_id":")" + id + R"(","symbol":"BTC-USDC")");
}
Envelope reprice(const std::string& id, double price) {
  return cmd(kBase + id + ".reprice",
             R"("order_id":")" + id + R"(","symbol":"BTC-USDC","meta":{"new_price":)" + json::encode(price).value() + "}");
}

// Each report's order id and status, in the order they were sent.
std::vector<std::string> statuses(const std::vector<Envelope>& r) {
  std::vector<std::string> out;
  for (const auto& e : r) out.push_back(payload(e).OrderID + " " + payload(e).Status);
  return out;
}
std::vector<std::string> types(const sandbox::Exchange& x) {
  std::vector<std::string> out;
  for (const auto& a : x.actions) out.push_back(a.type + " " + std::to_string(a.elements.size()));
  return out;
}

// One request for the burst, its orders in arrival order; each order's report from its
// own status: resting, filled on arrival, refused by the exchange.
TEST(OrderBatch, ABurstIsOneRequestAndEachOrderHasItsOwnReport) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    d.exch.addLiquidity("BTC", false, 100, 1);
    const std::vector<Envelope> burst{buy("o1", 1, 95), buy("o2", 1, 101), buy("o3", 0, 95)};
    co_await d.burst(burst);
    auto r = d.reports();
    EXPECT_EQ(types(d.exch), std::vector<std::string>{"order 3"});
    EXPECT_EQ(statuses(r), (std::vector<std::string>{"o1 relaying", "o2 relaying", "o3 relaying", "o1 open", "o3 exception"}));
    if (r.size() == 5 && !d.exch.actions.empty()) {
      const auto& sent = d.exch.actions[0].elements;
      EXPECT_EQ(sent, (std::vector<std::string>{meta(r[0], "cloid"), meta(r[1], "cloid"), meta(r[2], "cloid")}));
      EXPECT_EQ(meta(r[3], "cloid"), meta(r[0], "cloid"));
      EXPECT_EQ(meta(r[4], "message"), "order rejected: Order has invalid size or price.");
      EXPECT_EQ(meta(r[4], "action"), "place");
    }
    // Filled on arrival: tracked, and its fill brings the filled report.
    EXPECT_TRUE(d.mgr->corvaneMap.contains("o2"));
    if (!d.mgr->corvaneMap.contains("o2")) co_return;
    const int64_t oid2 = d.mgr->corvaneMap["o2"];
    EXPECT_TRUE(d.mgr->oidMap[oid2]->pendingFilled);
    co_await d.fill(oid2, "1");
    EXPECT_EQ(statuses(d.reports()), std::vector<std::string>{"o2 filled"});
    EXPECT_FALSE(d.mgr->corvaneMap.contains("o3"));
    EXPECT_EQ(d.mgr->cloidMap.size(), 1u);  // o1's
  });
}

// A command its own checks refuse leaves the burst with its exception; the rest go.
// Kinds keep their arrival order: a cancel of an order placed earlier in the burst knows
// its venue id, and an order after the cancel goes in a request of its own.
TEST(OrderBatch, RefusedCommandsLeaveTheRunAndKindsKeepTheirOrder) {
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    const std::vector<Envelope> burst{
        buy("o1", 1, 95), buy("o2", 1, 94, R"(,"reduce_only":true)"), buy("o3", 1, 93),
        cmd(kBase + std::string("o4"), R"("order_id":"o4","symbol":"DOGE-USDC","side":"buy","status":"new","qty":1,"price":1)"),
        cancel("o1"), cancel("o9"), cancel("o3"), reprice("o3", 92), buy("o5", 1, 91), buy("o5", 1, 90)};
    d.mgr->positions["BTC-USDC"] = 0;
    co_await d.burst(burst);
    auto r = d.reports();
    EXPECT_EQ(types(d.exch), (std::vector<std::string>{"order 2", "cancel 2", "order 1", "order 1"}));
    EXPECT_EQ(statuses(r), (std::vector<std::string>{
                               "o1 relaying", "o2 exception", "o3 relaying", "o4 exception", "o1 open", "o3 open",
                               "o1 relaying", "o9 exception", "o3 relaying",
                               // the reprice finds o3 cancelled already
                               "o3 exception", "o5 relaying", "o5 open", "o5 relaying", "o5 open", "o1 cancelled",
                               "o3 cancelled"}));
    if (r.size() > 9) {
      EXPECT_EQ(meta(r[1], "message"), "reduce_only rejected: no open position on BTC-USDC to reduce");
      EXPECT_EQ(meta(r[3], "message"), "unknown symbol: DOGE-USDC");
      EXPECT_EQ(meta(r[7], "message"), "order not tracked — may have filled or service restarted");
      if (d.exch.actions.size() > 1) {
        EXPECT_EQ(d.exch.actions[1].elements, (std::vector<std::string>{meta(r[6], "venue_oid"), meta(r[8], "venue_oid")}));
      }
      EXPECT_EQ(meta(r[9], "action"), "reprice");
    }
  });
}

// A request that fails as a whole: a definite failure is every order's exception; an
// unknown outcome, and an element the answer has no status for, is settled by the
// order's own status query.
TEST(OrderBatch, AWholeRequestFailureSettlesEveryOrder) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::optional<sandbox::Exchange::Scripted> answer;
    std::vector<std::string> after;  // reports after the relaying ones
    std::string message;             // of the exceptions, by its beginning
    size_t resting;                  // at the exchange afterwards
  };
  const Case cases[] = {
      {"HTTP 500", std::nullopt, sandbox::Exchange::Scripted{500, "busy"}, {"o1 exception", "o2 exception"},
       "post: HTTP 500: busy", 0},
      {"the whole action refused", std::nullopt, sandbox::Exchange::Scripted{200, R"({"status":"err","response":"nope"})"},
       {"o1 exception", "o2 exception"}, R"(exchange error: {"status":"err")", 0},
      {"carried out, answer never comes", Fault{Fault::Hang, true}, std::nullopt, {"o1 open", "o2 open"}, "", 2},
      {"never carried out, reset", Fault{Fault::Reset, false}, std::nullopt, {"o1 exception", "o2 exception"},
       "post: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    d.cfg.RequestTimeoutMs = 300;
    test::runAsync(d.ioc, [&]() -> awaitable<void> {
      if (c.fault) d.exch.exchangeFaults.push_back(*c.fault);
      if (c.answer) d.exch.exchangeScript.push_back(*c.answer);
      const std::vector<Envelope> burst{buy("o1", 1, 95), buy("o2", 1, 94)};
      co_await d.burst(burst);
      auto r = d.reports();
      std::vector<std::string> want{"o1 relaying", "o2 relaying"};
      want.insert(want.end(), c.after.begin(), c.after.end());
      EXPECT_EQ(statuses(r), want);
      for (const auto& e : r)
        if (payload(e).Status == "exception") {
          EXPECT_TRUE(meta(e, "message").starts_with(c.message)) << meta(e, "message");
        }
      EXPECT_EQ(d.exch.bookSide("BTC", true).size(), c.resting);
      EXPECT_EQ(d.mgr->corvaneMap.size(), c.resting);
    });
  }
  // Fewer statuses than orders: the first as it says, the second by its status query.
  Desk d;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    d.exch.exchangeScript.push_back(
        {200, R"({"status":"ok","response":{"type":"order","data":{"statuses":[{"resting":{"oid":77}}]}}})"});
    const std::vector<Envelope> burst{buy("o1", 1, 95), buy("o2", 1, 94)};
    co_await d.burst(burst);
    EXPECT_EQ(statuses(d.reports()), (std::vector<std::string>{"o1 relaying", "o2 relaying", "o1 open", "o2 exception"}));
    EXPECT_EQ(d.mgr->corvaneMap["o1"], 77);
    EXPECT_EQ(d.log.count("hl: settle place order=o2: exchange says unknownOid"), 1u);
  });
}

// max_batch caps a request; 1 sends each command alone.
TEST(OrderBatch, MaxBatchCapsEachRequest) {
  for (const int64_t max : {1, 2, 40}) {
    SCOPED_TRACE(max);
    Desk d;
    d.cfg.MaxBatch = max;
    test::runAsync(d.ioc, [&]() -> awaitable<void> {
      std::vector<Envelope> burst;
      for (int i = 0; i < 3; ++i) burst.push_back(buy("o" + std::to_string(i), 1, 90 + i));
      co_await d.burst(burst);
      burst.clear();
      for (int i = 0; i < 3; ++i) burst.push_back(cancel("o" + std::to_string(i)));
      co_await d.burst(burst);
      const std::map<int64_t, std::vector<std::string>> want{
          {1, {"order 1", "order 1", "order 1", "cancel 1", "cancel 1", "cancel 1"}},
          {2, {"order 2", "order 1", "cancel 2", "cancel 1"}},
          {40, {"order 3", "cancel 3"}}};
      EXPECT_EQ(types(d.exch), want.at(max));
      size_t cancelled = 0;
      for (const auto& e : d.reports()) cancelled += payload(e).Status == "cancelled";
      EXPECT_EQ(cancelled, 3u);
    });
  }
}

// A placement or amendment that waited longer than command_max_age_ms is refused before
// it is sent; one sent in time carries the limit, signed, so that the exchange refuses it
// when the network delays it past. Cancels never expire; 0 turns the limit off.
TEST(OrderBatch, StaleCommandsAreRefusedHereOrByTheExchange) {
  Desk d;
  d.cfg.CommandMaxAgeMs = 100;
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    const auto old = [](Envelope e) {
      e.received = SteadyClock::now() - 250ms;
      return e;
    };
    const std::vector<Envelope> first{buy("o1", 1, 95), buy("o2", 1, 94)};
    co_await d.burst(first);
    d.reports();
    const size_t posts = d.exch.exchangeBodies.size();
    const std::vector<Envelope> late{old(buy("o3", 1, 93)), buy("o4", 1, 92), old(reprice("o1", 96)), old(cancel("o2"))};
    co_await d.burst(late);
    auto r = d.reports();
    EXPECT_EQ(statuses(r), (std::vector<std::string>{"o3 exception", "o4 relaying", "o4 open", "o1 exception",
                                                     "o2 relaying", "o2 cancelled"}));
    if (r.size() == 6) {
      EXPECT_TRUE(meta(r[0], "message").starts_with("command expired: waited 2")) << meta(r[0], "message");
      EXPECT_EQ(meta(r[0], "action"), "place");
      EXPECT_TRUE(meta(r[3], "message").starts_with("command expired: waited ")) << meta(r[3], "message");
      EXPECT_EQ(meta(r[3], "action"), "reprice");
      // The order as it stands, as a restart reads it back from the hub.
      EXPECT_EQ(payload(r[3]).Qty, 1);
      EXPECT_EQ(payload(r[3]).Side, "buy");
      EXPECT_EQ(payload(r[3]).Price, 95);
    }
    // o4's order and o2's cancel were sent: the order with its limit, the cancel without.
    EXPECT_EQ(types(d.exch), (std::vector<std::string>{"order 2", "order 1", "cancel 1"}));
    EXPECT_EQ(d.exch.exchangeBodies.size(), posts + 2);
    if (d.exch.exchangeBodies.size() == posts + 2) {
      EXPECT_NE(d.exch.exchangeBodies[posts].find(R"("expiresAfter":)"), std::string::npos);
      EXPECT_EQ(d.exch.exchangeBodies[posts + 1].find("expiresAfter"), std::string::npos);
    }

    // Delayed past its limit on the way: the exchange refuses it, and says so.
    d.exch.lateArrivalMs = 500;
    co_await d.command(kBase + std::string("o5"), R"("order_id":"o5","symbol":"BTC-USDC","side":"buy","status":"new","qty":1,"price":91)");
    r = d.reports();
    EXPECT_EQ(statuses(r), (std::vector<std::string>{"o5 relaying", "o5 exception"}));
    if (r.size() == 2) {
      EXPECT_TRUE(meta(r[1], "message").starts_with(R"(exchange error: {"status":"err","response":"Action expired)"))
          << meta(r[1], "message");
    }
    EXPECT_EQ(d.exch.bookSide("BTC", true).size(), 2u);  // o1 and o4

    // No limit: an old placement goes, unsigned by any time.
    d.cfg.CommandMaxAgeMs = 0;
    const std::vector<Envelope> unlimited{old(buy("o6", 1, 90))};
    co_await d.burst(unlimited);
    EXPECT_EQ(statuses(d.reports()), (std::vector<std::string>{"o6 relaying", "o6 open"}));
    EXPECT_EQ(d.exch.exchangeBodies.back().find("expiresAfter"), std::string::npos);
  });
}

// An answer of 429 carried nothing out: a cancel goes again after its rank's back-off, a
// placement too while it is younger than its age limit, else its exception says so.
TEST(OrderBatch, RateLimitedRequestsAreTriedAgainOrRefused) {
  Desk d;
  d.cfg.CommandMaxAgeMs = 600;  // shorter than the first back-off (0.8 to 1.2 s)
  test::runAsync(d.ioc, [&]() -> awaitable<void> {
    co_await d.place("o1", 1, 95);
    d.reports();
    d.exch.exchangeScript.push_back({429, "too many requests"});
    const auto t0 = SteadyClock::now();
    co_await d.command(kBase + std::string("o1.cancel"), R"("order_id":"o1","symbol":"BTC-USDC")");
    EXPECT_GE(SteadyClock::now() - t0, 750ms);
    EXPECT_EQ(statuses(d.reports()), (std::vector<std::string>{"o1 relaying", "o1 cancelled"}));
    EXPECT_EQ(types(d.exch), (std::vector<std::string>{"order 1", "cancel 1"}));  // the 429 was never carried out

    d.exch.exchangeScript.push_back({429, "too many requests"});
    co_await d.place("o2", 1, 94);
    auto r = d.reports();
    EXPECT_EQ(statuses(r), (std::vector<std::string>{"o2 relaying", "o2 exception"}));
    if (r.size() == 2) {
      EXPECT_EQ(meta(r[1], "message"), "rate limited");
    }
    EXPECT_TRUE(d.exch.bookSide("BTC", true).empty());
  });
  EXPECT_EQ(venue::budget().counts().limited[size_t(venue::Rank::cancel)], 1u);
  EXPECT_EQ(venue::budget().counts().limited[size_t(venue::Rank::trade)], 1u);
  EXPECT_EQ(d.log.count("hl: the exchange answered 429 (rate limited) to a cancel request"), 1u);
}

}  // namespace
}  // namespace hl
