/*
 * Pins the text exchanged with the hub: envelopes, command frames, order payloads, identifiers,
 * connection headers and line-separated replies. Expected JSON is mostly compared as whole
 * strings, so key order, left-out fields, escaping and number format are all part of what is
 * checked. A manual clock fixes the envelope timestamps, while the generated ID is read back from
 * the envelope.
 */
#include "hub/wire.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "hub/api.hpp"
#include "support/manual_clock.hpp"

namespace hl::hub {
namespace {

TEST(Envelope, MinimalEnvelopeHasExactlyTheRequiredKeys) {
  test::ManualClock clk;
  test::ClockScope scope(&clk);
  config::Config cfg = config::defaults();
  cfg.Name = "svc";
  auto e = newEnvelope(cfg, "ticker", "market.perp.BTC-USDC", RawJson{R"({"a":1})"});
  EXPECT_EQ(*json::encode(e), R"({"id":")" + e.ID + R"(","type":"ticker","version":"1.1","ts":1700000000000000000,)"
                                  R"("source":"svc","topic":"market.perp.BTC-USDC","payload":{"a":1}})");
  // An empty payload is still written, as null, whereas durable and ttl appear only when set.
  e.Payload = {};
  e.Durable = true;
  e.TTL = 30;
  EXPECT_EQ(*json::encode(e), R"({"id":")" + e.ID + R"(","type":"ticker","version":"1.1","ts":1700000000000000000,)"
                                  R"("source":"svc","topic":"market.perp.BTC-USDC","durable":true,"ttl":30,"payload":null})");
}

TEST(Envelope, VenueStatusEventAndFrames) {
  test::ManualClock clk;
  test::ClockScope scope(&clk);
  auto e = NewVenueStatusEvent("svc", "perp", "connected", 42);
  EXPECT_EQ(e.Topic, "changes.service.perp.venue_status");
  EXPECT_EQ(e.Type, "changes");
  EXPECT_EQ(e.Payload.text, R"({"data":{"status":"connected","since":42}})");
  EXPECT_EQ(*json::encode(corvaneSubFrame{"sub", orderSubscription("perp")}), R"({"cmd":"sub","topic":"order.perp.\u003e"})");
  Envelope body;
  body.Type = "x";
  EXPECT_TRUE(json::encode(corvanePubFrame{"pub", &body})->starts_with(R"({"cmd":"pub","body":{"id":"","type":"x",)"));
}

TEST(OrderPayload, EncodeAndDecode) {
  OrderPayload p;
  p.OrderID = "o-1";
  p.Symbol = "BTC-USDC";
  p.Side = "buy";
  p.Qty = 0.0000001;
  p.Price = 12.5;
  p.Status = "open";
  // This is 2^53 + 1, which a double cannot hold, so the exact digits below show that integers
  // stay integers. The keys come out sorted, cloid first, whatever the order of insertion.
  p.Meta["venue_oid"] = JsonValue(int64_t{9007199254740993});
  p.Meta["cloid"] = JsonValue("0xab<>&");
  EXPECT_EQ(*json::encode(p), R"({"order_id":"o-1","symbol":"BTC-USDC","side":"buy","qty":1e-7,"price":12.5,)"
                              R"("status":"open","meta":{"cloid":"0xab\u003c\u003e\u0026","venue_oid":9007199254740993}})");

  // Keys match regardless of case and unknown ones are ignored; numbers in meta are rewritten in
  // short form, 1.50 as 1.5 and 1e2 as 100.
  auto in = json::decodeAs<OrderPayload>(
      R"({"ORDER_ID":"o-2","account_id":"acc","qty":3,"meta":{"new_price":1.50,"new_qty":1e2},"extra":[1]})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->OrderID, "o-2");
  EXPECT_EQ(in->AccountID, "acc");
  std::string meta;
  json::write(meta, in->Meta);
  EXPECT_EQ(meta, R"({"new_price":1.5,"new_qty":100})");
  // A string where a number belongs, or a top level that is no object, fails the whole decode.
  EXPECT_FALSE(json::decodeAs<OrderPayload>(R"({"order_id":"o","qty":"1"})"));
  EXPECT_FALSE(json::decodeAs<OrderPayload>(R"("text")"));
}

TEST(Identifier, FormAndOrder) {
  const uint8_t zero[3] = {0, 0, 0};
  // The parts make 12 bytes, 96 bits, spread over 20 digits of 5 bits. The last digit carries one
  // data bit and four zero bits, so a counter of 1 ends in binary 10000, which is 16, or g.
  EXPECT_EQ(encodeID(0, zero, 0, 1), "0000000000000000000g");
  const uint8_t m[3] = {0xff, 0xff, 0xff};
  EXPECT_EQ(encodeID(0xffffffff, m, 0xffff, 0xffffff), "vvvvvvvvvvvvvvvvvvvg");
  auto a = newID(), b = newID();
  ASSERT_EQ(a.size(), 20u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
  EXPECT_NE(a, b);
  // Time, machine and process fill 72 bits, and 14 digits cover the first 70, so the counter
  // cannot affect this prefix.
  EXPECT_EQ(a.substr(0, 14), b.substr(0, 14));  // time, machine and process agree (same second, almost surely)
}

TEST(ConnectHeaders, PresentOnlyUnderTheirConditions) {
  using H = net::Headers;
  EXPECT_EQ(ConnectHeaders("", "", ""), H{});
  EXPECT_EQ(ConnectHeaders("k", "svc", ""),
            (H{{"Authorization", "Bearer k"}, {"X-Service-Name", "svc"}, {"X-Protocol-Version", "1.1"}}));
  EXPECT_EQ(ConnectHeaders("", "svc", "c42"),
            (H{{"X-Service-Name", "svc"}, {"X-Protocol-Version", "1.1"}, {"X-Service-Cid", "c42"}}));
  EXPECT_EQ(APIKeyHeader(""), H{});
}

TEST(HubHTTP, BaseAndLineReader) {
  // The scheme keeps its security, wss to https and ws to http; user info and port stay, path and
  // query go.
  EXPECT_EQ(corvaneHTTPBase("wss://user:pw@hub.example:9443/ws/x?token=1"), "https://user:pw@hub.example:9443");
  EXPECT_EQ(corvaneHTTPBase("ws://localhost:8080/ws"), "http://localhost:8080");
  EXPECT_EQ(corvaneHTTPBase("http://hub:80/ws?q"), "http://hub:80");
  EXPECT_EQ(corvaneHTTPBase("not a url"), "");

  std::string env = R"({"id":"a","type":"order","topic":"t","payload":{}})";
  // Blank lines and lines that are not JSON are skipped without an error, and a last line without
  // a line feed still counts.
  auto r = readEnvelopeLines("\n  \r\nnot json\r\n" + env + "\r\n" + R"({"id":"b"})");
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.envelopes.size(), 2u);
  EXPECT_EQ(r.envelopes[0].ID, "a");
  EXPECT_EQ(r.envelopes[1].ID, "b");

  std::string fits(kMaxLine - 1, ' ');  // with its line feed exactly at the limit
  EXPECT_FALSE(readEnvelopeLines(env + "\n" + fits + "\n").error);
  // One byte over the limit ends the reading, so the valid envelope after it is not returned.
  auto over = readEnvelopeLines(env + "\n" + std::string(kMaxLine, ' ') + "\n" + env + "\n");
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.envelopes.size(), 1u);  // what came before the long line
}

}  // namespace
}  // namespace hl::hub
