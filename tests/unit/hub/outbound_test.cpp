// The hub link's outbound lanes: what goes first, what replaces what, what waits.

#include <gtest/gtest.h>

#include "hub/outbound.hpp"
#include "support/loop.hpp"

namespace hl::hub {
namespace {

using namespace std::chrono_literals;

Envelope env(std::string id, std::string topic, std::string type = "order", bool durable = false, int64_t ttl = 0) {
  Envelope e;
  e.ID = std::move(id);
  e.Topic = std::move(topic);
  e.Type = std::move(type);
  e.Durable = durable;
  e.TTL = ttl;
  return e;
}

std::vector<std::string> drain(Outbound& q) {
  std::vector<std::string> ids;
  while (auto e = q.tryPop()) ids.push_back(e->ID);
  return ids;
}

TEST(Outbound, OrderReportsFirstThenStatesThenMarketData) {
  asio::io_context ioc;
  StopSignal stop(ioc.get_executor());
  Outbound q(ioc.get_executor(), 100, 2);
  // Market data and states queued before the reports still go after them.
  EXPECT_TRUE(sendEnv(stop, q, env("m1", "market.perp.BTC-USDC", "snapshot")));
  EXPECT_TRUE(sendEnv(stop, q, env("m2", "market.perp.BTC-USDC", "ticker")));
  EXPECT_TRUE(sendEnv(stop, q, env("m3", "market.perp.BTC-USDC", "snapshot")));  // replaces m1 in its place
  EXPECT_FALSE(sendEnv(stop, q, env("m4", "market.perp.ETH-USDC", "snapshot")));  // no room for a third
  sendStateEnv(stop, q, env("p1", "position.perp.r1.BTC-USDC", "position"));
  sendStateEnv(stop, q, env("a1", "account.perp.a1", "account", true, 30));
  sendStateEnv(stop, q, env("a2", "account.perp.a1", "account"));  // newer: replaces a1, stays durable
  sendStateEnv(stop, q, env("p2", "position.perp.r1.BTC-USDC", "position"));
  test::runAsync(ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await sendOrderEnv(stop, q, env("o1", "order.perp.BTC-USDC.o1.open")));
    EXPECT_TRUE(co_await sendOrderEnv(stop, q, env("o2", "order.perp.BTC-USDC.o1.open")));  // never replaced
  });
  q.putBackOrder(env("o0", "order.perp.BTC-USDC.o0.filled"));  // a failed write goes first
  // What never goes out is counted by kind and reason.
  const auto& dropped = q.counts().dropped;
  EXPECT_EQ(dropped[size_t(Kind::market)][size_t(Drop::replaced)], 1u);
  EXPECT_EQ(dropped[size_t(Kind::market)][size_t(Drop::noRoom)], 1u);
  EXPECT_EQ(dropped[size_t(Kind::state)][size_t(Drop::replaced)], 2u);
  EXPECT_EQ(dropped[size_t(Kind::order)], (std::array<uint64_t, 4>{}));
  std::vector<Envelope> out;
  while (auto e = q.tryPop()) out.push_back(std::move(*e));
  std::vector<std::string> ids;
  for (const auto& e : out) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"o0", "o1", "o2", "p2", "a2", "m3", "m2"}));
  ASSERT_EQ(out.size(), 7u);
  EXPECT_TRUE(out[4].Durable);
  EXPECT_EQ(out[4].TTL, 30);
  // Room is free again once sent.
  EXPECT_TRUE(sendEnv(stop, q, env("m5", "market.perp.ETH-USDC", "snapshot")));
}

TEST(Outbound, OnlyOrderReportsPastTheCapWait) {
  asio::io_context ioc;
  StopSignal stop(ioc.get_executor());
  Outbound q(ioc.get_executor(), 2);
  test::LogCapture log;
  bool third = false;
  test::runAsync(ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(q.tryPutOrder(env("o1", "t")));
    EXPECT_TRUE(co_await sendOrderEnv(stop, q, env("o2", "t")));
    EXPECT_FALSE(q.tryPutOrder(env("x", "t")));
    asio::co_spawn(ioc, [&]() -> awaitable<void> { third = co_await sendOrderEnv(stop, q, env("o3", "t")); },
                   asio::detached);
    co_await test::eventually([] { return false; }, 50ms);
    EXPECT_FALSE(third);  // waits for room
    for (int i = 0; i < 50; ++i) sendStateEnv(stop, q, env("s", "state.x", "account"));  // states never wait
    EXPECT_EQ(q.tryPop()->ID, "o1");
    EXPECT_TRUE(co_await test::eventually([&] { return third; }));
  });
  EXPECT_EQ(drain(q), (std::vector<std::string>{"o2", "o3", "s"}));
  EXPECT_EQ(q.counts().dropped[size_t(Kind::order)][size_t(Drop::noRoom)], 1u);  // the refused "x"
  EXPECT_EQ(q.counts().dropped[size_t(Kind::state)][size_t(Drop::replaced)], 49u);
  EXPECT_EQ(log.count("corvane: 2 order reports wait for the hub — their producers wait too"), 1u);

  // A stop ends the wait and drops the report.
  ioc.restart();
  EXPECT_TRUE(q.tryPutOrder(env("o4", "t")));
  EXPECT_TRUE(q.tryPutOrder(env("o5", "t")));
  bool dropped = false;
  test::runAsync(ioc, [&]() -> awaitable<void> {
    asio::co_spawn(ioc, [&]() -> awaitable<void> { dropped = !co_await sendOrderEnv(stop, q, env("o6", "t")); },
                   asio::detached);
    co_await test::eventually([] { return false; }, 20ms);
    stop.stop();
    EXPECT_TRUE(co_await test::eventually([&] { return dropped; }));
  });
  EXPECT_EQ(drain(q), (std::vector<std::string>{"o4", "o5"}));
}

}  // namespace
}  // namespace hl::hub
