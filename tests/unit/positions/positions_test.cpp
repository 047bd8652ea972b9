/*
 * Checks how stored reports and venue state become the fee, funding, position and account figures
 * that are published. The first tests call plain functions with hand-made inputs and compare
 * numbers or the exact JSON text, so field order and left-out fields count too. The later ones run
 * the publisher coroutine on an io_context: a test pushes venue state into its queues, lets it run
 * under a manual clock and drains the envelopes it sends. Test and publisher share one thread, so
 * a test has to yield for the publisher to move on and for time to pass.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "positions/account.hpp"
#include "positions/fees.hpp"
#include "positions/funding.hpp"
#include "positions/publisher.hpp"
#include "support/loop.hpp"
#include "support/manual_clock.hpp"

namespace hl::positions {
namespace {

using hub::Envelope;

// A stored order report: id, ts, and the payload's side, fee and filled_qty.
Envelope report(std::string id, int64_t ts, std::string order, std::string side, double fee, double filled) {
  Envelope e;
  e.ID = std::move(id);
  e.TS = ts;
  hub::OrderPayload p;
  p.OrderID = std::move(order);
  p.Side = std::move(side);
  p.Fee = fee;
  p.FilledQty = filled;
  e.Payload.text = json::encode(p).value();
  return e;
}

// The fee and filled_qty of a report are running totals of its order, so a later report adds just
// its growth. In the first case o1 goes from 0.1 to 0.2 and the ledger holds 0.2, not 0.3. In the
// second the position goes +2, -2, +1: the zero in the middle drops 0.2 and 0.1, and 0.05 is left.
TEST(FeeLedger, RebuildsTheFeesSinceThePositionWasLastFlat) {
  struct Case {
    const char* name;
    std::vector<Envelope> envs;
    double position;
    double want;
  };
  const std::vector<Case> cases = {
      {"one buy reported twice", {report("a", 1, "o1", "buy", 0.1, 1), report("b", 2, "o1", "buy", 0.2, 2)}, 2, 0.2},
      {"flat after the sell",
       {report("a", 1, "o1", "buy", 0.2, 2), report("b", 2, "o2", "sell", 0.1, 2), report("c", 3, "o3", "buy", 0.05, 1)},
       1, 0.05},
      {"sorted by ts, not by arrival",
       {report("c", 3, "o3", "buy", 0.05, 1), report("a", 1, "o1", "buy", 0.2, 2), report("b", 2, "o2", "sell", 0.1, 2)},
       1, 0.05},
      // Equal ts: by envelope id (a, b, c), not in arrival order (c, b, a), which would
      // leave the fee of o1 instead of o3's after the flat in the middle.
      {"equal ts by id",
       {report("c", 5, "o3", "buy", 0.4, 1), report("b", 5, "o2", "sell", 0.2, 1), report("a", 5, "o1", "buy", 0.1, 1)},
       1, 0.4},
      {"a report without order_id is ignored", {report("a", 1, "", "buy", 9, 9), report("b", 2, "o1", "buy", 0.1, 1)}, 1,
       0.1},
      // A command stored on the base topic carries no fill and no fee: it takes nothing
      // away, so the earlier fill of o1 still counts when o2 comes.
      {"smaller cumulative values take nothing",
       {report("a", 1, "o1", "buy", 0.1, 1), report("b", 2, "o1", "buy", 0, 0), report("c", 3, "o2", "buy", 0.05, 1)}, 2,
       0.15},
  };
  // The position passed in equals the signed sum of the fills in these cases, buys positive and
  // sells negative.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(reconstructFeeLedger(c.envs, c.position), c.want) << c.name;
  }
}

// Reports stored after the process started (ts 10 and later here) move the position but
// add no fee: those fees reach the ledger live.
TEST(FeeLedger, ReportsAfterTheCutoffMoveThePositionOnly) {
  // With the cut-off at 10, the last case has o1 sold to a total of 1 before it and 3 after it.
  // The position ends at -3, but of the 0.25 fee just the 0.1 known before the cut-off is counted;
  // the other 0.15 belongs to the live path.
  struct Case {
    const char* name;
    std::vector<Envelope> envs;
    double position;
    double want;
  } cases[] = {
      {"flat after the cut-off: nothing from before it is left",
       {report("a", 1, "o1", "buy", 0.1, 1), report("b", 11, "o2", "sell", 0.2, 1), report("c", 12, "o3", "buy", 0.3, 1)},
       1, 0},
      {"grown after the cut-off: the earlier fees stay, the later ones are live",
       {report("a", 1, "o1", "buy", 0.1, 1), report("b", 11, "o2", "buy", 0.2, 1)}, 2, 0.1},
      {"an order filled across the cut-off adds only its earlier fee",
       {report("a", 1, "o1", "sell", 0.1, 1), report("b", 11, "o1", "sell", 0.25, 3)}, -3, 0.1},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(reconstructFeeLedger(c.envs, c.position, 10), c.want) << c.name;
}

TEST(Funding, EstimateOfTheNextHourlyPayment) {
  // An entry holds the funding rate and the oracle price. An oracle price of 0 means the mark
  // price is used instead. SOL has an entry whose rate is 0, which must be told apart from a
  // symbol with no entry, such as DOGE below.
  fundingStore store{{"BTC-USDC", {0.001, 0}}, {"ETH-USDC", {0.001, 101}}, {"SOL-USDC", {0, 0}}};
  const int64_t tenOClock = 1'700'006'400'000;  // a whole UTC hour, in ms
  ASSERT_EQ(tenOClock % 3'600'000, 0);
  // Exactly on the hour the next payment is a full hour away, not now; one millisecond before the
  // next hour it is still that hour.
  EXPECT_EQ(nextHourlyFunding(tenOClock), tenOClock + 3'600'000);
  EXPECT_EQ(nextHourlyFunding(tenOClock + 3'599'999), tenOClock + 3'600'000);

  // The amount is size times price times rate, negative when the side pays. BTC long: 2 * 100 *
  // 0.001 = 0.2, paid, so -0.2; the short receives the same. ETH uses its oracle price of 101 and
  // gives -0.202. Where set is false, rate, amount and time must all stay 0.
  struct Case {
    std::string symbol, side;
    double size;
    double rate, amount;
    bool set;
  };
  const std::vector<Case> cases = {
      {"BTC-USDC", "long", 2, 0.001, -0.2, true},
      {"BTC-USDC", "short", 2, 0.001, 0.2, true},
      {"ETH-USDC", "long", 2, 0.001, -0.202, true},  // the oracle over the mark price
      {"SOL-USDC", "long", 2, 0, 0, true},
      {"BTC-USDC", "flat", 2, 0, 0, false},
      {"BTC-USDC", "long", 0, 0, 0, false},
      {"DOGE-USDC", "long", 2, 0, 0, false},
  };
  for (const auto& c : cases) {
    PositionPayload p;
    p.Symbol = c.symbol;
    p.Side = c.side;
    p.Size = c.size;
    p.MarkPrice = 100;
    applyFunding(p, tenOClock + 5, store);
    SCOPED_TRACE(c.symbol + " " + c.side);
    EXPECT_EQ(p.FundingRate, c.rate);
    EXPECT_DOUBLE_EQ(p.NextFundingAmount, c.amount);
    EXPECT_EQ(p.NextFundingTime, c.set ? tenOClock + 3'600'000 : 0);
  }
  // The encoder leaves out zero numbers, so a zero rate and amount vanish from the text. The
  // payment time stays, and it alone tells a reader that a rate is known and happens to be 0.
  PositionPayload zeroRate;
  zeroRate.Symbol = "SOL-USDC";
  zeroRate.Side = "long";
  zeroRate.Size = 1;
  applyFunding(zeroRate, tenOClock, store);
  auto text = json::encode(zeroRate).value();
  EXPECT_EQ(text, R"({"symbol":"SOL-USDC","side":"long","size":1,"next_funding_time":1700010000000})");
}

// The venue sends numbers as text, so the helper takes strings and leaves the parsing, bad input
// included, to the code under test.
venue::WsPositionData position(std::string coin, std::string szi, std::string value = "", std::string pnl = "") {
  venue::WsPositionData p;
  p.Coin = std::move(coin);
  p.Szi = std::move(szi);
  p.PositionValue = std::move(value);
  p.UnrealizedPnl = std::move(pnl);
  return p;
}

TEST(Positions, PayloadFromTheVenuesPosition) {
  // The sign of the size becomes the side and its magnitude the size. The mark price is not sent
  // but worked out as value over size: 300 / 0.5 = 600 here, and 202 / 2 = 101 below.
  auto p = buildPositionPayload("BTC-USDC", position("BTC", "-0.5", "300", "1.5"));
  ASSERT_TRUE(p);
  EXPECT_EQ(json::encode(*p).value(), R"({"symbol":"BTC-USDC","side":"short","size":0.5,"mark_price":600,"unrealized_pnl":1.5})");
  auto full = position("BTC", "2", "202", "2");
  full.EntryPx = "100";
  full.MarginUsed = "20.2";
  full.LiquidationPx = "80";
  full.CumFunding.SinceOpen = "-0.5";
  EXPECT_EQ(json::encode(*buildPositionPayload("BTC-USDC", full)).value(),
            R"({"symbol":"BTC-USDC","side":"long","size":2,"entry_price":100,"mark_price":101,"liq_price":80,)"
            R"("unrealized_pnl":2,"margin":20.2,"funding":-0.5})");
  // A size of zero is a valid state and gives a payload with side flat, whereas an unreadable size
  // gives no payload at all. Callers must keep the two apart, or a garbled message would look like
  // a closed position.
  EXPECT_EQ(buildPositionPayload("BTC-USDC", position("BTC", "0", "5"))->Side, "flat");
  // A size that is not a finite number gives no payload; other unreadable numbers give 0.
  for (const char* bad : {"", "abc", "nan", "inf", "-infinity", "1e999"})
    EXPECT_FALSE(buildPositionPayload("BTC-USDC", position("BTC", bad))) << bad;
  EXPECT_EQ(buildPositionPayload("BTC-USDC", position("BTC", "1", "nan", "inf"))->MarkPrice, 0);
}

TEST(Accounts, PayloadFromClearinghouseAndSpotState) {
  config::Config cfg;
  cfg.Venue = "perp";
  cfg.SlippagePct = 3;
  cfg.Symbols = {{"BTC", "BTC-USDC"}, {"ETH", "ETH-USDC"}};
  config::AccountConfig ac;  // the single-account form: no id
  routeSet routes;
  hub::RouteConfig r;
  r.RouteID = "r1";
  r.Symbol = "BTC-USDC";
  r.TakerFeePercent = 0.035;
  routes.set(r);

  // Before any venue state.
  EXPECT_EQ(json::encode(buildAccountPayload(cfg, ac, "0xabc", {}, 0, {}, &routes)).value(),
            R"({"account_id":"account-1","venue":"perp","wallet":"0xabc","slippage_pct":3})");

  venue::WsWebData2 wd;
  wd.MarginSummary.AccountValue = "1000";
  wd.MarginSummary.TotalMarginUsed = "50";
  wd.Withdrawable = "900";
  // The pnl total takes in positions that are not listed: 4 from BTC, 1 from the flat ETH and -2
  // from DOGE make 3, and the unreadable entry adds nothing.
  wd.AssetPositions = {{position("BTC", "2", "200", "4"), "oneWay"},
                       {position("ETH", "0", "0", "1"), "oneWay"},     // flat: not listed
                       {position("DOGE", "10", "5", "-2"), "oneWay"},  // not configured: pnl only
                       {position("BTC", "nan", "", "nan"), "oneWay"}};  // unreadable: nothing
  venue::WsSpotState spot;
  spot.Balances = {{"HYPE", "7"}, {"USDC", "250.5"}};
  // The spot balance is picked by coin, so HYPE does not count. It is then added to both margin
  // figures: equity is 1000 + 250.5 and available balance 900 + 250.5.
  const double usdc = spotUSDCFromState(spot);
  EXPECT_EQ(usdc, 250.5);
  EXPECT_EQ(spotUSDCFromState({}), 0);
  // Fees are summed over the listed positions. ETH is flat, so its 9 must not reach total_fee.
  feeLedger ledger{{"BTC-USDC", 0.25}, {"ETH-USDC", 9}};
  EXPECT_EQ(json::encode(buildAccountPayload(cfg, ac, "0xabc", wd, usdc, ledger, &routes)).value(),
            R"({"account_id":"account-1","venue":"perp","wallet":"0xabc","slippage_pct":3,"equity":1250.5,)"
            R"("balance":250.5,"margin_used":50,"available_balance":1150.5,"unrealized_pnl":3,)"
            R"("positions":[{"symbol":"BTC-USDC","side":"long","size":2,"mark_price":100,"unrealized_pnl":4,)"
            R"("fee":0.25,"fee_percent":0.035}],"total_fee":0.25})");
}

// The publisher of one account, run directly under a clock that moves only when the
// publisher sleeps.
struct Publisher {
  // The queues and the stop signal take their executor from ioc, so it has to be declared first
  // and destroyed last. For the same reason scope, which points at clk, comes after it.
  asio::io_context ioc;
  test::ManualClock clk;
  test::ClockScope scope{&clk};
  config::Config cfg;
  StopSignal stop{ioc.get_executor()};
  routeSet routes;
  Queue<venue::WsWebData2> positionCh{ioc.get_executor(), 4};
  Queue<venue::WsSpotState> spotCh{ioc.get_executor(), 4};
  Queue<orders::feeDelta> feeCh{ioc.get_executor(), 64};
  hub::Outbound send{ioc.get_executor()};
  std::map<std::string, double> positions;

  Publisher() {
    cfg.Name = "svc";
    cfg.Venue = "perp";
    // A test that wants another TTL changes cfg before it calls start.
    cfg.AccountTTLSeconds = 0;
    cfg.Symbols = {{"BTC", "BTC-USDC"}};
  }
  // Starting just queues the coroutine; it runs once the test runs ioc.
  void start() {
    config::AccountConfig ac;
    ac.AccountID = "a1";
    asio::co_spawn(ioc,
                   runPositionPublisher(stop, PublisherDeps{cfg, ac, "0xw", routes, positionCh, spotCh, feeCh, send,
                                                            positions}),
                   asio::detached);
  }
  std::vector<Envelope> drain() {
    std::vector<Envelope> out;
    while (auto e = send.tryPop()) out.push_back(std::move(*e));
    return out;
  }
};

// The schedule must not depend on the TTL, so both a zero and a nonzero one are run. Minute 31 is
// due either way, being 15 minutes after 16; the reports at 32, 33 and 34 are what show the faster
// pace with a position open.
TEST(PositionPublisher, DurableAccountReportsEveryMinuteWhileOpenElseEvery15Minutes) {
  for (int64_t ttl : {0, 30}) {
    Publisher pub;
    pub.cfg.AccountTTLSeconds = ttl;
    std::vector<std::pair<Nanos, Envelope>> durable;  // time since start, report
    const TimePoint t0 = pub.clk.now();
    pub.start();
    test::runAsync(pub.ioc, [&]() -> awaitable<void> {
      // Flat for the first 30 minutes, then a position opens.
      bool opened = false;
      while (pub.clk.now() - t0 < std::chrono::minutes(35)) {
        if (!opened && pub.clk.now() - t0 >= std::chrono::minutes(30)) {
          venue::WsWebData2 wd;
          wd.AssetPositions = {{position("BTC", "1"), "oneWay"}};
          hub::RouteConfig r;
          r.RouteID = "r1";
          r.Symbol = "BTC-USDC";
          pub.routes.set(r);
          pub.positionCh.tryPush(std::move(wd));
          opened = true;
        }
        for (auto& e : pub.drain())
          if (e.Durable) durable.emplace_back(pub.clk.now() - t0, std::move(e));
        // Yielding lets the publisher run and sleep, which is what moves the clock. Without it
        // this loop would spin forever at the same time.
        co_await asio::post(pub.ioc, asio::use_awaitable);
      }
      pub.stop.stop();
    });
    SCOPED_TRACE(ttl);
    std::vector<int64_t> minutes;
    for (const auto& [at, e] : durable) {
      // The cast cuts to whole minutes, so a report picked up some seconds after its tick still
      // counts for that minute.
      minutes.push_back(std::chrono::duration_cast<std::chrono::minutes>(at).count());
      EXPECT_EQ(e.Topic, "account.perp.a1");
      EXPECT_EQ(e.TTL, ttl);
    }
    // The first tick publishes durably; while flat, again once 900 s have passed; then
    // every tick while a position is open.
    EXPECT_EQ(minutes, (std::vector<int64_t>{1, 16, 31, 32, 33, 34}));
  }
}

TEST(PositionPublisher, ASizeThatDoesNotReadKeepsThePreviousState) {
  Publisher pub;
  hub::RouteConfig r;
  r.RouteID = "r1";
  r.Symbol = "BTC-USDC";
  pub.routes.set(r);
  pub.start();
  auto state = [](std::string szi) {
    venue::WsWebData2 wd;
    // With no size given the state lists no positions, which is how the venue says that the
    // account is flat.
    if (!szi.empty()) wd.AssetPositions = {{position("BTC", std::move(szi)), "oneWay"}};
    return wd;
  };
  std::vector<std::string> sides;  // of the position reports, in order
  auto collect = [&] {
    for (auto& e : pub.drain())
      if (e.Type == "position") sides.push_back(json::decodeAs<PositionPayload>(e.Payload.text)->Side);
  };
  test::runAsync(pub.ioc, [&]() -> awaitable<void> {
    auto settle = [&]() -> awaitable<void> {
      // A few of the publisher's one-second rounds.
      const auto until = pub.clk.now() + std::chrono::seconds(3);
      // Reports are collected on each pass, so sides is up to date when the checks after settle
      // read it.
      while (pub.clk.now() < until) {
        collect();
        co_await asio::post(pub.ioc, asio::use_awaitable);
      }
    };
    pub.positionCh.tryPush(state("2"));
    co_await settle();
    EXPECT_EQ(pub.positions["BTC-USDC"], 2);
    pub.positionCh.tryPush(state("nan"));
    co_await settle();
    // An entry that had been erased would come back from this lookup as 0, so the check covers a
    // lost entry as well as a changed one.
    EXPECT_EQ(pub.positions["BTC-USDC"], 2);
    EXPECT_EQ(std::count(sides.begin(), sides.end(), "flat"), 0);
    // Contrast with the unreadable size: a readable state without the position does close it, and
    // the flat report must go out.
    pub.positionCh.tryPush(state(""));
    co_await settle();
    EXPECT_EQ(pub.positions["BTC-USDC"], 0);
    EXPECT_GT(std::count(sides.begin(), sides.end(), "flat"), 0);
    pub.stop.stop();
  });
}

}  // namespace
}  // namespace hl::positions
