#include "orders/reports.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "orders/manager.hpp"

namespace hl::orders {
namespace {

hub::OrderPayload order() {
  hub::OrderPayload p;
  p.OrderID = "o1";
  p.AccountID = "a1";
  p.Symbol = "BTC-USDC";
  p.Side = "buy";
  p.Qty = 1;
  p.Price = 100;
  p.FilledQty = 0.3;
  p.LeavesQty = 0.7;
  p.Status = "new";
  p.Meta["tag"] = JsonValue(std::string("x"));
  return p;
}

TEST(Reports, UpdateQuantitiesAndTopics) {
  config::Config cfg = config::defaults();
  cfg.Name = "svc";
  struct Case {
    std::string status;
    double qty, avg;
    std::string topic, payload;
  } cases[] = {
      {"open", 1, 0, "t.open",
       R"({"order_id":"o1","account_id":"a1","symbol":"BTC-USDC","side":"buy","orig_qty":1,"qty":1,"price":100,"status":"open","meta":{"tag":"x"}})"},
      {"partial", 0.4, 0, "t.filled",
       R"({"order_id":"o1","account_id":"a1","symbol":"BTC-USDC","side":"buy","orig_qty":1,"qty":0.4,"filled_qty":0.4,"leaves_qty":0.6,"price":100,"status":"partial","meta":{"tag":"x"}})"},
      {"filled", 1, 101.25, "t.filled",
       R"({"order_id":"o1","account_id":"a1","symbol":"BTC-USDC","side":"buy","orig_qty":1,"qty":1,"filled_qty":1,"price":101.25,"status":"filled","meta":{"tag":"x"}})"},
      {"cancelled", 1, 0, "t.cancelled",
       R"({"order_id":"o1","account_id":"a1","symbol":"BTC-USDC","side":"buy","orig_qty":1,"qty":1,"leaves_qty":1,"price":100,"status":"cancelled","meta":{"tag":"x"}})"},
      // Sizes summed or subtracted in binary floating point are reported as the decimals they are.
      {"partial", 0.1 + 0.05, 0, "t.filled",
       R"({"order_id":"o1","account_id":"a1","symbol":"BTC-USDC","side":"buy","orig_qty":1,"qty":0.15,"filled_qty":0.15,"leaves_qty":0.85,"price":100,"status":"partial","meta":{"tag":"x"}})"},
      {"cancelled", 0.99, 0, "t.cancelled",
       R"({"order_id":"o1","account_id":"a1","symbol":"BTC-USDC","side":"buy","orig_qty":1,"qty":0.99,"filled_qty":0.01,"leaves_qty":0.99,"price":100,"status":"cancelled","meta":{"tag":"x"}})"},
  };
  for (const auto& c : cases) {
    auto env = buildUpdate(cfg, "t", order(), c.status, c.qty, c.avg);
    EXPECT_EQ(env.Topic, c.topic);
    EXPECT_EQ(env.Payload.text, c.payload) << c.status;
    EXPECT_TRUE(env.Durable);
    auto text = json::encode(env).value();
    EXPECT_EQ(text.find("\"ack\""), std::string::npos);
    EXPECT_EQ(text.find("\"ttl\""), std::string::npos);
    EXPECT_NE(text.find("\"durable\":true"), std::string::npos);
    EXPECT_EQ(env.Source, "svc");
  }
  JsonObject meta;
  meta["cloid"] = JsonValue(std::string("0xab"));
  EXPECT_NE(buildUpdate(cfg, "t", order(), "open", 1, 0, meta).Payload.text.find(R"("meta":{"cloid":"0xab"})"),
            std::string::npos);
}

// What the hub's history says of an order: the most any report said was filled (a
// reprice's "open" report says nothing of fills), the first client order id, the last
// venue order id.
TEST(Reports, TheOrderStateOnRecordKeepsTheMostEverFilled) {
  config::Config cfg = config::defaults();
  auto with = [](std::initializer_list<std::pair<const char*, JsonValue>> kv) {
    JsonObject m;
    for (const auto& [k, v] : kv) m[k] = v;
    return m;
  };
  const std::vector<hub::Envelope> history = {
      buildRelaying(cfg, "t", order(), with({{"action", JsonValue(std::string("place"))}, {"cloid", JsonValue(std::string("0xc1"))}})),
      buildUpdate(cfg, "t", order(), "open", 1, 0, with({{"cloid", JsonValue(std::string("0xc1"))}})),
      buildUpdate(cfg, "t", order(), "partial", 0.4, 0),
      buildRelaying(cfg, "t", order(), with({{"action", JsonValue(std::string("reprice"))}, {"venue_oid", JsonValue(int64_t(7))}})),
      buildUpdate(cfg, "t", order(), "open", 1, 0, with({{"action", JsonValue(std::string("reprice"))}, {"venue_oid", JsonValue(int64_t(8))}})),
  };
  const OrderState st = latestOrderState(history);
  EXPECT_TRUE(st.found);
  EXPECT_EQ(st.filledQty, 0.4);
  EXPECT_EQ(st.cloid, "0xc1");
  EXPECT_EQ(st.venueOid, 8);
  EXPECT_EQ(st.latest.Status, "open");
}

TEST(Reports, RelayingAndExceptionReplaceTheMeta) {
  config::Config cfg = config::defaults();
  JsonObject meta;
  meta["action"] = JsonValue(std::string("place"));
  meta["venue_oid"] = JsonValue(int64_t{123456789012});
  auto r = buildRelaying(cfg, "t", order(), meta);
  EXPECT_EQ(r.Topic, "t.relaying");
  EXPECT_EQ(r.Payload.text,
            R"({"order_id":"o1","account_id":"a1","symbol":"BTC-USDC","side":"buy","orig_qty":1,"qty":1,"filled_qty":0.3,"leaves_qty":0.7,"price":100,"status":"relaying","meta":{"action":"place","venue_oid":123456789012}})");
  auto e = buildException(cfg, "t", order(), meta);
  EXPECT_EQ(e.Topic, "t.exception");
  EXPECT_NE(e.Payload.text.find(R"("status":"exception")"), std::string::npos);
}

// What the outcome counters make of each report the service sends.
TEST(Reports, OutcomeOfEachReport) {
  config::Config cfg = config::defaults();
  auto meta = [](const std::string& message) {
    JsonObject m;
    m["action"] = JsonValue(std::string("place"));
    m["message"] = JsonValue(message);
    return m;
  };
  struct Case {
    hub::Envelope report;
    Outcome want;
  } cases[] = {
      {buildRelaying(cfg, "t", order(), meta("")), Outcome::none},
      {buildUpdate(cfg, "t", order(), "open", 1, 0), Outcome::none},
      {buildUpdate(cfg, "t", order(), "partial", 0.4, 0), Outcome::none},
      {buildUpdate(cfg, "t", order(), "filled", 1, 0), Outcome::filled},
      {buildUpdate(cfg, "t", order(), "cancelled", 1, 0), Outcome::cancelled},
      {buildException(cfg, "t", order(), meta("order rejected: post only would cross")), Outcome::refused},
      {buildException(cfg, "t", order(), meta("outcome unknown: post: context deadline exceeded")), Outcome::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(outcomeOf(c.report), c.want) << c.report.Topic << " " << c.report.Payload.text;
}

TEST(ReduceOnly, Guard) {
  asio::io_context ioc;
  config::Config cfg = config::defaults();
  std::map<std::string, int64_t> assets;
  std::map<std::string, market::bookStore*> books;
  hub::Outbound send(ioc.get_executor());
  net::HttpClient http(ioc.get_executor());
  orderManager m({cfg, PrivateKey{}, "", "", "a1", assets, books, nullptr, send, http, nullptr});
  struct Case {
    bool reduceOnly;
    std::optional<double> position;
    std::string side, refusal;
  } cases[] = {
      {true, std::nullopt, "sell", ""},
      {true, 0.0, "sell", "reduce_only rejected: no open position on BTC-USDC to reduce"},
      {true, 0.0, "buy", "reduce_only rejected: no open position on BTC-USDC to reduce"},
      {true, 0.0, "Sell", "reduce_only rejected: no open position on BTC-USDC to reduce"},
      {true, 2.0, "sell", ""},
      {true, 2.0, "buy", "reduce_only rejected: position on BTC-USDC is already long, a buy would increase it"},
      {true, -2.0, "buy", ""},
      {true, -2.0, "sell", "reduce_only rejected: position on BTC-USDC is already short, a sell would increase it"},
      {true, 2.0, "BUY", ""},
      {false, 0.0, "buy", ""},
      {false, 2.0, "buy", ""},
  };
  for (const auto& c : cases) {
    m.positions.clear();
    if (c.position) m.positions["BTC-USDC"] = *c.position;
    hub::OrderPayload p;
    p.Symbol = "BTC-USDC";
    p.Side = c.side;
    p.Qty = 100;  // larger than any position: quantity is not compared
    p.ReduceOnly = c.reduceOnly;
    EXPECT_EQ(m.checkReduceOnly(p), c.refusal) << c.side << " " << c.position.value_or(-99);
  }
  EXPECT_EQ(signedQty("short", 3), -3);
  EXPECT_EQ(signedQty("flat", 3), 0);
  EXPECT_EQ(signedQty("long", 3), 3);

  auto cloid = orderManager::newCloid();
  EXPECT_EQ(cloid.size(), 34u);
  EXPECT_TRUE(cloid.starts_with("0x"));
  EXPECT_EQ(cloid.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_NE(cloid, orderManager::newCloid());
}

}  // namespace
}  // namespace hl::orders

namespace hl::orders {
namespace {

TEST(ReduceOnly, RefusalBecomesAnExceptionReportWithoutCallingTheVenue) {
  asio::io_context ioc;
  StopSignal stop(ioc.get_executor());
  config::Config cfg = config::defaults();
  cfg.HLRestURL = "http://127.0.0.1:1";  // a venue call would fail loudly
  std::map<std::string, int64_t> assets{{"BTC", 0}};
  std::map<std::string, market::bookStore*> books;
  hub::Outbound send(ioc.get_executor());
  net::HttpClient http(ioc.get_executor());
  orderManager m({cfg, PrivateKey{}, "", "", "acct", assets, books, nullptr, send, http, nullptr});
  m.positions["BTC-USDC"] = 1.5;
  hub::Envelope cmd;
  cmd.Topic = "order.perp.BTC-USDC.o9";
  cmd.Payload.text = R"({"order_id":"o9","symbol":"BTC-USDC","side":"buy","qty":1,"reduce_only":true,"status":"new"})";
  bool done = false;
  asio::co_spawn(ioc, m.handle(stop, cmd), [&](std::exception_ptr) { done = true; });
  ioc.run();
  ASSERT_TRUE(done);
  ASSERT_EQ(send.size(), 1u);  // the exception only: no relaying report, no venue call
  auto env = *send.tryPop();
  EXPECT_EQ(env.Topic, "order.perp.BTC-USDC.o9.exception");
  EXPECT_EQ(env.Payload.text,
            R"({"order_id":"o9","account_id":"acct","symbol":"BTC-USDC","side":"buy","orig_qty":1,"qty":1,"reduce_only":true,)"
            R"("status":"exception","meta":{"action":"place","message":"reduce_only rejected: position on BTC-USDC is already long, )"
            R"(a buy would increase it","source":"hl"}})");
  EXPECT_TRUE(m.cloidMap.empty());
}

}  // namespace
}  // namespace hl::orders
