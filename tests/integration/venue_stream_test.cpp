// The venue stream client against the simulated exchange on loopback.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "sandbox/exchange.hpp"
#include "sandbox/pipe.hpp"
#include "support/loop.hpp"
#include "venue/stream.hpp"

namespace hl::venue {
namespace {

using namespace std::chrono_literals;

// The client with one or more queues for each kind of subscription. Tests start run() themselves,
// which leaves them time to change intervals or the URL first.
struct Stream {
  asio::io_context ioc;
  sandbox::Exchange exch{ioc.get_executor()};
  StopSignal stop{ioc.get_executor()};
  config::Config cfg = config::defaults();
  hub::Outbound hubQueue{ioc.get_executor()};
  std::unique_ptr<hlWS> ws;
  Queue<L2Book> btc{ioc.get_executor(), 4}, eth{ioc.get_executor(), 4};
  Queue<std::vector<WsOrder>> o1{ioc.get_executor(), 64}, o2{ioc.get_executor(), 64}, o3{ioc.get_executor(), 64};
  Queue<WsUserFills> f1{ioc.get_executor(), 64};
  Queue<WsWebData2> p1{ioc.get_executor(), 4};
  Queue<WsSpotState> s1{ioc.get_executor(), 4};
  test::LogCapture log;

  // Short reconnect delays keep the tests quick; the first wait of 10 ms also shows up in the log
  // line checked below.
  Stream() {
    cfg.Name = "svc";
    cfg.Venue = "perp";
    cfg.HLWSURL = exch.wsURL();
    cfg.ReconnectBaseMs = 10;
    cfg.ReconnectMaxMs = 20;
    ws = std::make_unique<hlWS>(cfg, &hubQueue, stop);
    // ETH is registered before BTC on purpose: the log line and the frames list BTC first, so
    // neither follows the order of registration.
    ws->subscribeL2Book("ETH", eth);
    ws->subscribeL2Book("BTC", btc);
    ws->subscribeOrderUpdates("0xAA", o1);
    ws->subscribeOrderUpdates("0xAA", o2);  // same wallet twice: one subscription
    ws->subscribeOrderUpdates("0xaa", o3);  // differs in case: subscribed separately
    ws->subscribeUserFills("0xAA", f1);
    ws->subscribeWebData2("0xAA", p1);
    ws->subscribeSpotState("0xAA", s1);
  }
  // run() is started detached and uses members of this struct. The stop signal and up to 100 ms of
  // loop time let it wind down before they are destroyed.
  ~Stream() {
    stop.stop();
    ioc.run_for(100ms);
  }
  // Empties the hub queue, so each call returns just what came since the last one. The text is cut
  // before "since", whose time varies, which leaves an unclosed piece of JSON such as
  // {"data":{"status":"connected".
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    while (auto e = hubQueue.tryPop()) {
      EXPECT_EQ(e->Topic, "changes.service.perp.venue_status");
      out.push_back(e->Payload.text.substr(0, e->Payload.text.find(",\"since\"")));
    }
    return out;
  }
};

TEST(VenueStream, SubscribesDeliversAndReportsStatus) {
  Stream s;
  // Set before run() starts, so that several pings fit into a short test.
  s.ws->keepAliveEvery = 30ms;
  std::vector<std::string> afterStart;
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    JsonObject ping;
    // Writing before there is a link returns an error at once; it does not wait for a connection.
    auto early = co_await s.ws->writeJSON(ping);
    EXPECT_EQ(early ? "" : early.error().msg, "not connected");
    asio::co_spawn(s.ioc, s.ws->run(), asio::detached);
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("hl_ws: connected") == 1; }));
    afterStart = s.statuses();
    // Liquidity goes in before the push, so that the pushed book holds the bid at 99 checked
    // below.
    s.exch.addLiquidity("BTC", true, 99, 2);
    s.exch.pushBook("BTC");
    // The user's case matches neither 0xAA nor 0xaa, yet the update reaches all three order
    // queues: subscriptions keep case apart, delivery ignores it.
    s.exch.push(R"({"channel":"orderUpdates","data":[{"order":{"coin":"BTC","oid":1},"status":"open"}],"user":"0xaA"})");
    EXPECT_TRUE(co_await test::eventually([&] { return s.btc.size() == 1 && s.o3.size() == 1; }));
    // Keep-alive pings go out and the exchange answers them.
    EXPECT_TRUE(co_await test::eventually([&] {
      return std::count(s.exch.streamFrames.begin(), s.exch.streamFrames.end(), "{\"method\":\"ping\"}\n") >= 2;
    }));
    // Log counts are cumulative, so the second "connected" proves a new link.
    s.exch.dropConnections();
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("hl_ws: connected") == 2; }));
  });
  EXPECT_EQ(s.o1.size(), 1u);
  EXPECT_EQ(s.o2.size(), 1u);
  EXPECT_EQ(s.btc.tryPop()->Levels.at(0).at(0).Px, 99);
  // Nothing drained the queue meanwhile: the status is a whole state, so the newest
  // ("connected") took the place of the unsent "reconnecting".
  EXPECT_EQ(afterStart, std::vector<std::string>{R"({"data":{"status":"connected")"});
  // The log lists one entry per registered queue, so 0xAA appears twice under orderUpdates
  // although a single frame is sent for it. The subscribeWebData2 wallet is listed as
  // clearinghouseState.
  EXPECT_EQ(s.log.lines.at(0),
            "hl_ws: connected — l2Book=[BTC ETH] orderUpdates=[0xAA 0xAA 0xaa] userFills=[0xAA] "
            "clearinghouseState=[0xAA] spotState=[0xAA]");
  // Only the start and end are compared, because the middle is the text of the read error.
  EXPECT_TRUE(s.log.lines.at(1).starts_with("hl_ws: read: ")) << s.log.lines.at(1);
  EXPECT_TRUE(s.log.lines.at(1).ends_with(" — reconnecting in 10ms")) << s.log.lines.at(1);

  std::vector<std::string> subs;
  // streamFrames also holds the pings, which this filter leaves out.
  for (const auto& f : s.exch.streamFrames)
    if (f.find("subscribe") != std::string::npos) subs.push_back(f);
  // Each coin needs two frames, l2Book and activeAssetCtx, and all l2Book frames go first. With
  // two coins that makes 4, plus 2 for orderUpdates and 1 each for the other three: 9.
  std::vector<std::string> want = {
      R"({"method":"subscribe","subscription":{"coin":"BTC","type":"l2Book"}})" "\n",
      R"({"method":"subscribe","subscription":{"coin":"ETH","type":"l2Book"}})" "\n",
      R"({"method":"subscribe","subscription":{"coin":"BTC","type":"activeAssetCtx"}})" "\n",
      R"({"method":"subscribe","subscription":{"coin":"ETH","type":"activeAssetCtx"}})" "\n",
      R"({"method":"subscribe","subscription":{"type":"orderUpdates","user":"0xAA"}})" "\n",
      R"({"method":"subscribe","subscription":{"type":"orderUpdates","user":"0xaa"}})" "\n",
      R"({"method":"subscribe","subscription":{"type":"userFills","user":"0xAA"}})" "\n",
      R"({"method":"subscribe","subscription":{"type":"clearinghouseState","user":"0xAA"}})" "\n",
      R"({"method":"subscribe","subscription":{"isPortfolioMargin":false,"type":"spotState","user":"0xAA"}})" "\n",
  };
  // Two links make 18 frames. This must be an ASSERT, since begin() + 9 below would run past the
  // end of a shorter list.
  ASSERT_EQ(subs.size(), 2 * want.size());  // every link sends the full set
  EXPECT_EQ(std::vector<std::string>(subs.begin(), subs.begin() + 9), want);
}

// With the service's own settings: a ping every 10 s, and a link the network silently
// cut (every packet dropped, no FIN) is left 25 s after its last message, not sooner;
// the hub hears "reconnecting" before the next link's "connected".
TEST(VenueStream, ASilentlyCutStreamIsLeftAfter25Seconds) {
  Stream s;
  // Stands between client and exchange, so that traffic can be dropped while both ends still
  // believe the link is open.
  sandbox::Pipe pipe(s.ioc.get_executor(), s.exch.port());
  s.cfg.HLWSURL = "ws://127.0.0.1:" + std::to_string(pipe.port()) + "/ws";
  std::vector<std::string> seen;  // taken as they come, as the hub writer would
  // Has to run between status changes: a newer status replaces an unsent one in the queue, and
  // "reconnecting" would be lost.
  const auto take = [&] {
    for (auto& st : s.statuses()) seen.push_back(std::move(st));
  };
  Nanos silentFor{};
  // The waits below may add up to 10 + 12 + 0.1 + 40 + 10 = 72.1 s, more than runAsync's default
  // of 60 s, hence the limit of 90 s.
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    asio::co_spawn(s.ioc, s.ws->run(), asio::detached);
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("hl_ws: connected") == 1; }));
    take();
    const auto pings = [&] {
      return std::count(s.exch.streamFrames.begin(), s.exch.streamFrames.end(), "{\"method\":\"ping\"}\n");
    };
    EXPECT_TRUE(co_await test::eventually([&] { return pings() == 1; }, 12s));
    // The predicate can't hold, so this is a plain 100 ms wait and its result is ignored. It makes
    // the pong the last message before the cut.
    co_await test::eventually([] { return false; }, 100ms);  // its pong comes back
    pipe.blackhole(true);
    const TimePoint cut = SteadyClock::now();
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("hl_ws: read: ") == 1; }, 40s));
    silentFor = SteadyClock::now() - cut;
    take();
    // Drops the dead link and lets traffic through again, so that the next dial can reach the
    // exchange.
    pipe.cut();
    pipe.blackhole(false);
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("hl_ws: connected") == 2; }));
    take();
  }, 90s);
  // The last message came about 0.1 s before the cut, so leaving 25 s after it gives a silence of
  // roughly 24.9 s. The lower bound must therefore sit below 25.
  EXPECT_GE(silentFor, 24s);
  EXPECT_LE(silentFor, 35s);
  const std::string connected = R"({"data":{"status":"connected")", reconnecting = R"({"data":{"status":"reconnecting")";
  EXPECT_EQ(seen, (std::vector<std::string>{connected, reconnecting, connected}));
}

TEST(VenueStream, StatusIsRepublishedWithTheTimeOfTheLastChange) {
  Stream s;
  s.cfg.HLWSURL = "ws://127.0.0.1:1/ws";  // never connects
  // Dials are retried at most 20 ms apart, so failures pile up while the status is being
  // republished; they must not change its time.
  s.cfg.ReconnectBaseMs = 5;
  s.ws->republishEvery = 20ms;
  std::vector<hub::Envelope> sent;
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    asio::co_spawn(s.ioc, s.ws->run(), asio::detached);
    // Taken as they come, as the hub writer would: each republication is a new envelope.
    EXPECT_TRUE(co_await test::eventually([&] {
      while (auto e = s.hubQueue.tryPop()) sent.push_back(std::move(*e));
      return sent.size() >= 3;
    }));
  });
  std::vector<int64_t> since;
  for (const auto& e : sent) {
    // Two layers to decode: the envelope's payload holds a Data text, which is itself the JSON of
    // the venue status.
    auto p = json::decodeAs<hub::ChangesPayload>(e.Payload.text);
    auto d = json::decodeAs<hub::VenueStatusData>(p->Data.text);
    EXPECT_EQ(d->Status, "reconnecting");  // failed dials while reconnecting publish nothing new
    since.push_back(d->Since);
  }
  // Must stop the test here, because three elements are read below.
  ASSERT_GE(since.size(), 3u);
  // Equal times show that Since is when the status changed, not when each envelope was sent.
  EXPECT_EQ(since[0], since[1]);
  EXPECT_EQ(since[1], since[2]);
}

}  // namespace
}  // namespace hl::venue
