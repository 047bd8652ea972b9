/*
 * Checks how an order book becomes hub messages, first through the payload builders directly and
 * then through the running relay. In the second test books travel through a queue into runMarket,
 * which stores each one and queues a snapshot and a ticker that nobody sends, so newer messages
 * have to replace older ones.
 */
#include "market/relay.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/loop.hpp"

namespace hl::market {
namespace {

venue::L2Book book(std::vector<venue::L2Level> bids, std::vector<venue::L2Level> asks) {
  return venue::L2Book{"BTC", {std::move(bids), std::move(asks)}, 1};
}

TEST(MarketRelay, SnapshotAndTickerPayloads) {
  config::Config cfg = config::defaults();
  cfg.Venue = "perp";
  config::SymbolConfig sym{"BTC", "BTC-USDC"};
  // The ticker price is the midpoint, (100.5 + 101.5) / 2 = 101. The first number of a level
  // appears in neither payload.
  auto b = book({{1, 100.5, 2}, {4, 100.0, 1}}, {{1, 101.5, 3}});
  auto snap = buildSnapshot(cfg, sym, b);
  EXPECT_EQ(snap.Type, "snapshot");
  EXPECT_EQ(snap.Topic, "market.perp.BTC-USDC");
  EXPECT_EQ(snap.Payload.text,
            R"({"symbol":"BTC-USDC","book":[{"price":100.5,"size":2,"side":"bid"},{"price":100,"size":1,"side":"bid"},)"
            R"({"price":101.5,"size":3,"side":"ask"}]})");
  auto tick = buildTicker(cfg, sym, b);
  EXPECT_EQ(tick.Type, "ticker");
  EXPECT_EQ(tick.Topic, "market.perp.BTC-USDC");
  EXPECT_EQ(tick.Payload.text,
            R"({"symbol":"BTC-USDC","price":101,"best_bid":100.5,"best_ask":101.5,"last_size":0,"side":"","volume_24h":0})");

  // With one side empty the snapshot still lists the other, but the ticker sets all its prices to
  // 0, even the best bid that exists.
  auto oneSided = book({{1, 100.5, 2}}, {});
  EXPECT_EQ(buildSnapshot(cfg, sym, oneSided).Payload.text,
            R"({"symbol":"BTC-USDC","book":[{"price":100.5,"size":2,"side":"bid"}]})");
  EXPECT_EQ(buildTicker(cfg, sym, oneSided).Payload.text,
            R"({"symbol":"BTC-USDC","price":0,"best_bid":0,"best_ask":0,"last_size":0,"side":"","volume_24h":0})");
  EXPECT_EQ(buildSnapshot(cfg, sym, venue::L2Book{"BTC", {}, 0}).Payload.text, R"({"symbol":"BTC-USDC","book":[]})");
  EXPECT_EQ(buildSnapshot(cfg, sym, book({{1, NAN, 1}}, {})).Payload.text, "");  // written as null
}

TEST(MarketRelay, StoresEveryBookAndKeepsTheNewestOfEachWhileTheHubIsSlow) {
  asio::io_context ioc;
  StopSignal stop(ioc.get_executor());
  config::Config cfg = config::defaults();
  Queue<venue::L2Book> books(ioc.get_executor(), 4);
  hub::Outbound send(ioc.get_executor(), 100, 3);  // room for three topics and types of market data
  bookStore store;
  EXPECT_FALSE(store.load());
  test::runAsync(ioc, [&]() -> awaitable<void> {
    asio::co_spawn(ioc, runMarket(stop, cfg, {"BTC", "BTC-USDC"}, books, send, store), asio::detached);
    for (int64_t t = 1; t <= 3; ++t) {
      // The bid is 98 plus the time, so only the third book has 101, the price looked for below.
      EXPECT_TRUE(trySend(books, venue::L2Book{"BTC", {{{1, 98.0 + static_cast<double>(t), 1}}, {{1, 200, 1}}}, t}));
      // An empty queue is not enough: the relay may have taken the book without having stored it
      // yet.
      EXPECT_TRUE(co_await test::eventually([&] { return books.size() == 0 && store.load() && store.load()->Time == t; }));
    }
    stop.stop();
  });
  // Nothing went out meanwhile: each newer book's snapshot and ticker replaced the older
  // unsent ones in their places, so the newest snapshot still goes before its ticker.
  ASSERT_EQ(send.size(), 2u);
  auto snapshot = send.tryPop();
  auto ticker = send.tryPop();
  EXPECT_EQ(snapshot->Type, "snapshot");
  EXPECT_EQ(ticker->Type, "ticker");
  EXPECT_NE(snapshot->Payload.text.find("101"), std::string::npos) << snapshot->Payload.text;
  // Replacing an unsent message with a newer one does not count here.
  EXPECT_EQ(send.marketDropped(), 0u);
  EXPECT_EQ(store.load()->Time, 3);
}

}  // namespace
}  // namespace hl::market
