// The process's request budget: weights as the exchange charges them, room in a sliding
// window taken rank by rank, and a rank's own back-off after a 429.

#include "venue/budget.hpp"

#include <gtest/gtest.h>

#include "support/loop.hpp"

namespace hl::venue {
namespace {

using namespace std::chrono_literals;

TEST(RequestBudget, WeighsAsTheExchangeDoes) {
  EXPECT_EQ(exchangeWeight(1), 1);
  EXPECT_EQ(exchangeWeight(39), 1);
  EXPECT_EQ(exchangeWeight(40), 2);
  EXPECT_EQ(exchangeWeight(1000), 26);
  for (const char* light : {"l2Book", "allMids", "clearinghouseState", "orderStatus", "spotClearinghouseState",
                            "exchangeStatus"})
    EXPECT_EQ(infoWeight(light), 2) << light;
  EXPECT_EQ(infoWeight("userRole"), 60);
  EXPECT_EQ(infoWeight("openOrders"), 20);
  EXPECT_EQ(infoWeight("meta"), 20);
}

// Full: cancels go first when room comes, then placements, then queries, each rank in
// arrival order; a request that fits goes at once only when nobody waits.
TEST(RequestBudget, RoomGoesRankByRank) {
  asio::io_context ioc;
  StopSignal stop(ioc.get_executor());
  RequestBudget b;
  b.setLimit(100);
  b.setWindow(300ms);
  std::vector<std::string> order;
  test::runAsync(ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await b.take(stop, Rank::query, 90));
    auto ask = [&](Rank r, int64_t w, std::string name) -> awaitable<void> {
      if (co_await b.take(stop, r, w)) order.push_back(std::move(name));
    };
    const auto t0 = SteadyClock::now();
    asio::co_spawn(ioc, ask(Rank::query, 20, "query 1"), asio::detached);
    asio::co_spawn(ioc, ask(Rank::trade, 20, "place 1"), asio::detached);
    asio::co_spawn(ioc, ask(Rank::query, 20, "query 2"), asio::detached);
    asio::co_spawn(ioc, ask(Rank::cancel, 20, "cancel"), asio::detached);
    asio::co_spawn(ioc, ask(Rank::trade, 20, "place 2"), asio::detached);
    // 10 of room: this small one waits all the same, behind those waiting for room.
    asio::co_spawn(ioc, ask(Rank::query, 5, "query 3"), asio::detached);
    co_await test::eventually([&] { return order.size() == 6; }, 3000ms);
    EXPECT_GE(SteadyClock::now() - t0, 250ms);
    EXPECT_EQ(b.counts().waits[size_t(Rank::query)], 3u);
  });
  EXPECT_EQ(order, (std::vector<std::string>{"cancel", "place 1", "place 2", "query 1", "query 2", "query 3"}));
  EXPECT_EQ(b.counts().spent, 90u + 5 * 20 + 5);
}

// A 429 backs off its own rank only, 1 s doubling (±20 %); any other answer starts the
// back-off from 1 s again.
TEST(RequestBudget, ARateLimitBacksItsRankOff) {
  asio::io_context ioc;
  StopSignal stop(ioc.get_executor());
  RequestBudget b;
  b.setLimit(1000);
  test::runAsync(ioc, [&]() -> awaitable<void> {
    b.rateLimited(Rank::trade);
    const auto t0 = SteadyClock::now();
    EXPECT_TRUE(co_await b.take(stop, Rank::query, 2));
    EXPECT_LT(SteadyClock::now() - t0, 100ms);
    EXPECT_TRUE(co_await b.take(stop, Rank::trade, 1));
    const auto first = SteadyClock::now() - t0;
    EXPECT_GE(first, 790ms);
    EXPECT_LE(first, 1300ms);
    b.rateLimited(Rank::trade);
    EXPECT_GE(b.backingOffUntil(Rank::trade) - SteadyClock::now(), 1590ms);  // doubled
    b.answered(Rank::trade);
    b.rateLimited(Rank::trade);
    EXPECT_LE(b.backingOffUntil(Rank::trade) - SteadyClock::now(), 1210ms);  // from 1 s again
    // The stop ends a wait.
    stop.stop();
    EXPECT_FALSE(co_await b.take(stop, Rank::trade, 1));
  });
  EXPECT_EQ(b.counts().limited[size_t(Rank::trade)], 3u);
}

}  // namespace
}  // namespace hl::venue
