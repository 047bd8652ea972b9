// The hub connection against the sandbox hub on loopback.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "hub/conn.hpp"
#include "sandbox/hub.hpp"
#include "sandbox/pipe.hpp"
#include "support/loop.hpp"
#include "support/manual_clock.hpp"

namespace hl::hub {
namespace {

using namespace std::chrono_literals;

// Runs the hub connection against an in-process sandbox hub, both on the same io_context, and
// judges it by what the hub recorded and what was logged. A test builds a HubLink, may change its
// limits, URL or routes, then calls start() from a coroutine and waits for log lines, queue sizes
// or published envelopes. Routing tests skip the loop and call routeOrder directly. Tests edit cfg
// after conn has been built from it and count on the edits taking effect, so make them before the
// loop starts. The later tests replace the clock and the random source to check back-off figures
// without real waiting.
struct HubLink {
  asio::io_context ioc;
  sandbox::Hub hub{ioc.get_executor()};
  config::Config cfg = config::defaults();
  StopSignal stop{ioc.get_executor()};
  test::LogCapture log;
  // Declared after ioc, cfg and stop, so it is destroyed before them; members go in reverse order
  // of declaration.
  std::unique_ptr<hlConn> conn;

  explicit HubLink(std::string name = "svc", std::string key = "") {
    cfg.Name = std::move(name);
    cfg.Venue = "perp";
    cfg.CorvaneAPIKey = std::move(key);
    cfg.CorvaneWSURL = hub.wsURL();
    // A few tens of milliseconds at most between dials, so tests that drop the link several times
    // stay quick. Back-off tests set their own figures.
    cfg.ReconnectBaseMs = 10;
    cfg.ReconnectMaxMs = 40;
    conn = std::make_unique<hlConn>(ioc.get_executor(), cfg, stop);
  }
  // The loop that start() spawned is detached and holds this pointer. The stop asks it to return,
  // and the run gives it up to 100 ms to do so before the members it uses are gone.
  ~HubLink() {
    stop.stop();
    ioc.run_for(100ms);
  }
  // The link goes through a pipe that can hold or cut what passes.
  std::unique_ptr<sandbox::Pipe> pipe;
  // Call it before start(), since it redirects the dial URL to the pipe's own port. The link owns
  // the pipe, and a second call would destroy the first one.
  sandbox::Pipe& throughPipe() {
    pipe = std::make_unique<sandbox::Pipe>(ioc.get_executor(), hub.port());
    cfg.CorvaneWSURL = "ws://127.0.0.1:" + std::to_string(pipe->port()) + "/ws";
    return *pipe;
  }
  // The reconnect loop, until the stop signal; ended tells when it returned.
  bool ended = false;
  // The spawned coroutine captures this, so the HubLink must outlive it. ended is set after
  // reconnectLoop has returned, which lets a test tell a finished loop from one still waiting.
  void start() {
    asio::co_spawn(
        ioc,
        [this]() -> awaitable<void> {
          co_await conn->reconnectLoop();
          ended = true;
        },
        asio::detached);
  }
  // Counts over the whole log, so n is the total number of connections so far: after one drop,
  // connected(2) waits for the second connection, while connected(1) would be true at once.
  auto connected(size_t n = 1) {
    return test::eventually([this, n] { return log.count("corvane: connected cid=") >= n; });
  }
};

TEST(HubConn, OnlyAShortPrintableConnectionIdIsEchoed) {
  HubLink link;
  const std::string injected = "c1\r\nX-Injected: 1";
  // One id per connection, in this order. An id given on one connection can show up only in the
  // next dial's header, so "ok-id", at index 2, is looked for in connects[3].
  link.hub.ackCids = {injected, std::string(300, 'a'), "ok-id", std::string(70000, 'b')};
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    link.start();
    for (size_t n = 1; n <= 4; ++n) {
      EXPECT_TRUE(co_await link.connected(n));
      link.hub.dropConnections();
    }
    // The fifth connection is needed to see what the dial after the 70,000-byte id sends.
    EXPECT_TRUE(co_await link.connected(5));
  });
  ASSERT_GE(link.hub.connects.size(), 5u);
  EXPECT_FALSE(link.hub.connects[1].contains("X-Service-Cid"));  // after the CR/LF one
  EXPECT_FALSE(link.hub.connects[1].contains("X-Injected"));
  EXPECT_FALSE(link.hub.connects[2].contains("X-Service-Cid"));  // after 300 bytes
  EXPECT_EQ(link.hub.connects[3]["X-Service-Cid"], "ok-id");
  EXPECT_FALSE(link.hub.connects[4].contains("X-Service-Cid"));  // after 70,000 bytes
  // The CR and LF appear as escapes, so an id from the hub cannot split the log line in two.
  EXPECT_EQ(link.log.count("corvane: connection id \"c1\\r\\nX-Injected: 1\" not usable, not echoed"), 1u);
  EXPECT_EQ(link.log.count("not usable"), 1u);  // logged once
}

// Builds a command as the hub would relay it. The payload text is taken as it stands, so callers
// can pass broken JSON on purpose.
Envelope orderEnvelope(const std::string& topic, const std::string& payload) {
  Envelope e;
  e.ID = newID();
  e.Type = "order";
  e.Version = "1.1";
  e.Topic = topic;
  e.Payload.text = payload;
  return e;
}

TEST(HubConn, HeadersOfFirstAndLaterDials) {
  HubLink link("svc", "k");
  link.hub.setAPIKey("k");
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    link.start();
    EXPECT_TRUE(co_await link.connected(1));
    link.hub.dropConnections();
    EXPECT_TRUE(co_await link.connected(2));
  });
  ASSERT_GE(link.hub.connects.size(), 2u);
  auto& first = link.hub.connects[0];
  EXPECT_EQ(first["Authorization"], "Bearer k");
  EXPECT_EQ(first["X-Service-Name"], "svc");
  EXPECT_EQ(first["X-Protocol-Version"], "1.1");
  EXPECT_FALSE(first.contains("X-Service-Cid"));
  // The second dial names the connection before it, c1, while currentCid below has already moved
  // on to c2, the id of the connection that dial opened.
  EXPECT_EQ(link.hub.connects[1]["X-Service-Cid"], "c1");
  EXPECT_EQ(link.log.lines[0], "corvane: connected cid=c1");
  EXPECT_EQ(link.conn->currentCid, "c2");

  // With an empty name and key the headers are left out altogether, not sent with empty values.
  HubLink anon("", "");
  test::runAsync(anon.ioc, [&]() -> awaitable<void> {
    anon.start();
    EXPECT_TRUE(co_await anon.connected(1));
  });
  ASSERT_FALSE(anon.hub.connects.empty());
  for (auto h : {"Authorization", "X-Service-Name", "X-Protocol-Version", "X-Service-Cid"})
    EXPECT_FALSE(anon.hub.connects[0].contains(h)) << h;
}

TEST(HubConn, SubscribesInOrderBeforeTheConnectedLine) {
  HubLink link;
  size_t framesAtConnected = 0;
  // The count is taken inside the log call. By the time the test coroutine notices the line, the
  // hub may have read further frames.
  link.log.onLine = [&](const std::string& l) {
    if (l.starts_with("corvane: connected")) framesAtConnected = link.hub.frames.size();
  };
  bool framesCame = false;
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    link.start();
    EXPECT_TRUE(co_await link.connected());
    framesCame = co_await link.hub.waitFrames(3, std::chrono::seconds(5));
  });
  // The three writes complete before the line; the hub, on the same loop, may read the
  // last of them just after it.
  EXPECT_GE(framesAtConnected, 1u);
  EXPECT_LE(framesAtConnected, 3u);
  ASSERT_TRUE(framesCame);
  ASSERT_GE(link.hub.frames.size(), 3u);
  EXPECT_EQ(link.hub.frames[0], R"({"cmd":"sub","topic":"order.perp.\u003e"})");
  EXPECT_EQ(link.hub.frames[1], R"({"cmd":"sub","topic":"changes.perp.\u003e"})");
  EXPECT_EQ(link.hub.frames[2], R"({"cmd":"sub","topic":"expiry.perp.\u003e"})");
}

TEST(HubConn, RoutesOrdersByAccount) {
  // The cases fix the order of choice. A decoded account_id must match a route exactly. Without
  // one, an account with the empty id takes the order, else a sole account does, and several named
  // accounts make it ambiguous. In the undecodable case order_id is a number, so the whole payload
  // is disregarded, "b" included, and the sole account "a" gets the order.
  struct Case {
    const char* name;
    std::vector<std::string> accounts;
    std::string payload;
    std::string receiver;  // "" none
    std::string logged;
  } cases[] = {
      {"configured id", {"a", "b"}, R"({"order_id":"1","account_id":"b"})", "b", ""},
      {"unknown id", {"a", "b"}, R"({"order_id":"1","account_id":"zz"})", "",
       "corvane: no account for account_id=zz — check accounts config"},
      {"no id, single-account form", {""}, R"({"order_id":"1"})", "", ""},
      {"no id, empty id beside others", {"a", ""}, R"({"order_id":"1"})", "", ""},
      {"no id, one account", {"a"}, R"({"order_id":"1"})", "a", ""},
      {"no id, two accounts", {"a", "b"}, R"({"order_id":"1"})", "-",
       "corvane: order on order.perp.BTC-USDC.x has no account_id — ambiguous across 2 accounts, discarded"},
      {"no accounts", {}, R"({"order_id":"1","account_id":""})", "-", ""},
      {"undecodable payload, one account", {"a"}, R"({"order_id":1,"account_id":"b"})", "a", ""},
      {"not JSON", {"a", "b"}, "garbage", "-",
       "corvane: order on order.perp.BTC-USDC.x has no account_id — ambiguous across 2 accounts, discarded"},
  };
  for (const auto& c : cases) {
    // A new link for each case, so routes and log lines from one case cannot affect the next.
    HubLink link;
    std::map<std::string, std::unique_ptr<EnvelopeQueue>> queues;
    for (const auto& id : c.accounts) {
      queues[id] = std::make_unique<EnvelopeQueue>(link.ioc.get_executor(), 4);
      link.conn->addAccountRoute(id, *queues[id]);
    }
    // No loop is running: routeOrder puts the envelope in the queue before it returns, so the
    // sizes can be checked straight away.
    link.conn->routeOrder(orderEnvelope("order.perp.BTC-USDC.x", c.payload));
    // receiver "" means the account with the empty id, "-" no account at all.
    for (const auto& [id, q] : queues) {
      // An empty receiver is met by the account with the empty id. In the "zz" case it matches
      // neither "a" nor "b", so both queues must stay empty.
      bool shouldHave = c.receiver != "-" && ((c.receiver.empty() && c.logged.empty() && id.empty()) || id == c.receiver);
      EXPECT_EQ(q->size(), shouldHave ? 1u : 0u) << c.name << " account " << id;
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(link.log.lines.empty()) << c.name;
    } else {
      ASSERT_EQ(link.log.lines.size(), 1u) << c.name;
      EXPECT_EQ(link.log.lines[0], c.logged) << c.name;
    }
  }
}

TEST(HubConn, DeliversCommandsAndChangesAndLogsControlErrors) {
  HubLink link;
  EnvelopeQueue orders(link.ioc.get_executor(), 8);
  link.conn->addAccountRoute("acc", orders);
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    link.start();
    EXPECT_TRUE(co_await link.connected());
    link.hub.sendControlError(R"({"code":7,"msg":"bad <frame>"})");
    EXPECT_TRUE(co_await test::eventually([&] { return link.log.count("control.error") == 1; }));
    link.hub.inject(orderEnvelope("order.perp.BTC-USDC.o1", R"({"order_id":"o1","account_id":"acc"})"));
    // A different type on a longer topic, yet it must reach the same account queue, behind the
    // order sent before it.
    Envelope sync = orderEnvelope("order.perp.BTC-USDC.o1.sync", R"({"order_id":"o1","account_id":"acc"})");
    sync.Type = "order.sync";
    link.hub.inject(sync);
    Envelope change;
    change.Type = "changes";
    change.Topic = "changes.perp.route";
    change.Payload.text = R"({"data":{"route_id":"r1"}})";
    link.hub.inject(change);
    link.hub.injectRaw("order.perp.BTC-USDC.o2", "not an envelope");
    // Broken outside the fields read, or inside the payload: not a message at all.
    link.hub.injectRaw("order.perp.BTC-USDC.o4",
                       R"({"type":"order","topic":"order.perp.BTC-USDC.o4","payload":{"order_id":"o4","account_id":"acc"},"junk":tru})");
    link.hub.injectRaw("order.perp.BTC-USDC.o5",
                       R"({"type":"order","topic":"order.perp.BTC-USDC.o5","payload":{"order_id":"o5","account_id":"acc","meta":{"x":[1,}}})");
    // The topic is an order topic but the type is not an order's, so the topic alone must not be
    // enough for delivery.
    Envelope other = orderEnvelope("order.perp.BTC-USDC.o3", "{}");
    other.Type = "snapshot";
    link.hub.inject(other);
    EXPECT_TRUE(co_await test::eventually([&] { return orders.size() == 2 && link.conn->changesCh.size() == 1; }));
  });
  // Index 0 is the connected line. The hub's error body is logged as received, angle brackets
  // included.
  EXPECT_EQ(link.log.lines.at(1), R"(corvane: control.error: {"code":7,"msg":"bad <frame>"})");
  EXPECT_EQ(link.log.count("reconnecting"), 0u);  // the connection stayed up
  EXPECT_EQ(link.hub.connects.size(), 1u);
  EXPECT_EQ(orders.tryPop()->Topic, "order.perp.BTC-USDC.o1");
  EXPECT_EQ(orders.tryPop()->Type, "order.sync");
  EXPECT_EQ(orders.size(), 0u);
}

// Callers choose the id because the tests recognise envelopes by it; topic and type are the same
// for all. Whether one counts as an order report or as market data depends on which send function
// it is given to, not on its type.
Envelope published(const std::string& id, std::string payload = "{}") {
  Envelope e;
  e.ID = id;
  e.Type = "order";
  e.Version = "1.1";
  e.Topic = "order.perp.BTC-USDC.x.open";
  e.Payload.text = std::move(payload);
  return e;
}

TEST(HubConn, QueuedOrderReportsGoOutInOrderOnTheNextConnection) {
  HubLink link;
  // Two dials are refused before the third succeeds, so the envelopes queued ahead of start() have
  // to survive failed dials.
  link.hub.refuseNextUpgrade(503, 2);
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    for (auto id : {"e1", "e2", "e3"}) EXPECT_TRUE(co_await sendOrderEnv(link.stop, link.conn->send, published(id)));
    link.start();
    auto last = co_await link.hub.waitPublished([](const Envelope& e) { return e.ID == "e3"; }, 10s);
    EXPECT_TRUE(last);
  });
  ASSERT_EQ(link.hub.published.size(), 3u);
  EXPECT_EQ(link.hub.published[0].ID, "e1");
  EXPECT_EQ(link.hub.published[1].ID, "e2");
  EXPECT_EQ(link.hub.published[2].Payload.text, "{}");
  EXPECT_EQ(link.log.count("dial: websocket: bad handshake (HTTP 503)"), 2u);
}

TEST(HubConn, AFailedWriteOfMarketDataLosesOnlyThatEnvelope) {
  HubLink link;
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    link.start();
    EXPECT_TRUE(co_await link.connected());
    // The big write cannot complete: the hub reads no more, and drops the link on a
    // frame over its size limit (or the write limit runs out).
    link.hub.stallReads(true);
    // Shortened once the link is up and before the big envelope is queued, so that a write that
    // hangs is given up within about a second.
    link.conn->writeLimit = 1s;
    std::string big = "\"" + std::string(64 << 20, 'x') + "\"";
    // sendEnv is the market data path: it is not awaited, and what it queues is not sent again
    // after a failed write. The same envelope given to sendOrderEnv would be.
    EXPECT_TRUE(sendEnv(link.stop, link.conn->send, published("big", big)));
    // An empty queue means the writer has taken the big envelope. Queueing the next two only now
    // keeps them out of the write that fails.
    EXPECT_TRUE(co_await test::eventually([&] { return link.conn->send.size() == 0; }));
    EXPECT_TRUE(co_await sendOrderEnv(link.stop, link.conn->send, published("after1")));
    EXPECT_TRUE(co_await sendOrderEnv(link.stop, link.conn->send, published("after2")));
    EXPECT_TRUE(co_await test::eventually([&] { return link.log.count("corvane: write: ") == 1; }, 20s));
    link.hub.stallReads(false);
    EXPECT_TRUE(co_await link.hub.waitPublished([](const Envelope& e) { return e.ID == "after2"; }, 20s));
  });
  std::vector<std::string> ids;
  for (const auto& e : link.hub.published) ids.push_back(e.ID);
  // "big" is lost with its write, while both order reports queued behind it arrive in order on the
  // next connection.
  EXPECT_EQ(ids, (std::vector<std::string>{"after1", "after2"}));
}

// An order report whose write fails goes again, first, under the same id.
TEST(HubConn, AnOrderReportWhoseWriteFailedGoesAgainFirst) {
  HubLink link;
  auto& pipe = link.throughPipe();
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    link.start();
    EXPECT_TRUE(co_await link.connected());
    // Too big for what the sockets hold while nothing passes: the write stays under way
    // until the link is cut in the middle of it.
    pipe.blackhole(true);
    std::string big = "\"" + std::string(12 << 20, 'x') + "\"";
    EXPECT_TRUE(co_await sendOrderEnv(link.stop, link.conn->send, published("big", big)));
    EXPECT_TRUE(co_await sendOrderEnv(link.stop, link.conn->send, published("after")));
    // One order left in the queue means the writer holds "big" and "after" is still waiting behind
    // it.
    EXPECT_TRUE(co_await test::eventually([&] { return link.conn->send.orders() == 1; }));
    // A predicate that is never true makes this a plain 200 ms pause during which the loop keeps
    // running.
    co_await test::eventually([] { return false; }, 200ms);
    // The cut must come before the hold is lifted. The other way round, the held bytes could flow
    // on and the write could succeed.
    pipe.cut();
    pipe.blackhole(false);
    EXPECT_TRUE(co_await test::eventually([&] { return link.log.count("corvane: write: ") == 1; }));
    EXPECT_TRUE(co_await link.hub.waitPublished([](const Envelope& e) { return e.ID == "after"; }, 20s));
  });
  std::vector<std::string> ids;
  for (const auto& e : link.hub.published) ids.push_back(e.ID);
  // "after" was already queued when the write of "big" failed, so this order shows that the failed
  // report went back to the front.
  EXPECT_EQ(ids, (std::vector<std::string>{"big", "after"}));
  EXPECT_EQ(link.hub.connects.size(), 2u);
}

// A hub that stops answering (host gone, a middlebox dropping the flow) is noticed by
// its silence, pongs included, and dialled again.
TEST(HubConn, AHubThatGoesSilentIsLeftAndDialledAgain) {
  HubLink link;
  auto& pipe = link.throughPipe();
  link.conn->pingEvery = 50ms;
  // Six ping intervals long, so a single late pong does not end the link.
  link.conn->silenceLimit = 300ms;
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    link.start();
    EXPECT_TRUE(co_await link.connected());
    // Nothing to say, but the hub answers the pings: the link stays.
    co_await test::eventually([] { return false; }, 700ms);
    EXPECT_EQ(link.log.count("reconnecting"), 0u);
    pipe.blackhole(true);
    EXPECT_TRUE(co_await test::eventually(
        [&] { return link.log.count("corvane: no message or pong from the hub for 300ms — reconnecting in ") == 1; }));
    // Ends the old held connection, then lets traffic pass again so that a new dial through the
    // same pipe can complete.
    pipe.cut();
    pipe.blackhole(false);
    EXPECT_TRUE(co_await link.connected(2));
  });
}

// A write only reaches the kernel: an order report counts as delivered when the hub has
// answered a ping written after it. What a hub that silently stopped reading never
// confirmed goes again, first and in order, on the next connection.
TEST(HubConn, AnOrderReportTheHubNeverConfirmedGoesAgain) {
  HubLink link;
  auto& pipe = link.throughPipe();
  link.conn->pingEvery = 50ms;
  link.conn->silenceLimit = 400ms;
  // This count rises when the hub's pong confirms a report, not when the write completes; the
  // checks below depend on that difference.
  const auto sentOrders = [&] { return link.conn->send.counts().sent[size_t(Kind::order)]; };
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    link.start();
    EXPECT_TRUE(co_await link.connected());
    EXPECT_TRUE(co_await sendOrderEnv(link.stop, link.conn->send, published("seen")));
    // "seen" must be confirmed before the pipe is closed off, or it too would be sent again and
    // appear twice at the hub.
    EXPECT_TRUE(co_await test::eventually([&] { return sentOrders() == 1; }));
    pipe.blackhole(true);
    for (auto id : {"lost1", "lost2"}) EXPECT_TRUE(co_await sendOrderEnv(link.stop, link.conn->send, published(id)));
    // An empty order queue shows that both reports were written, although the pipe lets nothing
    // through; the confirmed count therefore stays at 1 below.
    EXPECT_TRUE(co_await test::eventually([&] { return link.conn->send.orders() == 0; }));
    EXPECT_TRUE(co_await test::eventually([&] { return link.log.count("no message or pong from the hub") == 1; }));
    EXPECT_EQ(sentOrders(), 1u);
    // Queued while the two unconfirmed reports wait to go again, and expected behind them on the
    // next connection.
    EXPECT_TRUE(co_await sendOrderEnv(link.stop, link.conn->send, published("later")));
    pipe.cut();
    pipe.blackhole(false);
    EXPECT_TRUE(co_await link.hub.waitPublished([](const Envelope& e) { return e.ID == "later"; }, 10s));
    // "seen" from the first connection, then "lost1", "lost2" and "later" from the second.
    EXPECT_TRUE(co_await test::eventually([&] { return sentOrders() == 4; }));
  });
  std::vector<std::string> ids;
  for (const auto& e : link.hub.published) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"seen", "lost1", "lost2", "later"}));
}

// A stop while the hub reads nothing lets the link go at the flush limit and counts
// every order report the hub never confirmed, written or not.
TEST(HubConn, AStopWhileTheHubReadsNothingEndsAtTheLimitAndCountsTheUnconfirmed) {
  HubLink link;
  link.conn->stopFlushLimit = 300ms;
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    link.start();
    EXPECT_TRUE(co_await link.connected());
    link.hub.stallReads(true);
    // Enough to fill the socket buffers, so one write is under way when the stop comes.
    const std::string big = "\"" + std::string(4 << 20, 'x') + "\"";
    // Six payloads of 4 MiB, 24 MiB in all. tryPutOrder queues without waiting, so the test
    // coroutine is not held up by the stalled hub.
    for (int i = 0; i < 6; ++i) link.conn->send.tryPutOrder(published("r" + std::to_string(i), big));
    co_await test::eventually([] { return false; }, 200ms);
    const auto stoppedAt = SteadyClock::now();
    link.stop.stop();
    EXPECT_TRUE(co_await test::eventually([&] { return link.ended; }, 5000ms));
    // Ends with the flush limit, not with the 5 s write limit.
    EXPECT_LT(SteadyClock::now() - stoppedAt, 2s);
  });
  // All six count, even those already handed to the socket: a hub that reads nothing answers no
  // ping, so none was confirmed.
  EXPECT_EQ(link.log.count("corvane: stopped with 6 order report(s) unsent"), 1u);
  EXPECT_EQ(link.conn->send.counts().dropped[size_t(Kind::order)][size_t(Drop::stopped)], 6u);
}

// At a stop with the link up, the order reports already queued are written first.
TEST(HubConn, AStopWritesTheQueuedOrderReportsFirst) {
  HubLink link;
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    link.start();
    EXPECT_TRUE(co_await link.connected());
    // There is no co_await between these puts and the stop, so the writer gets no turn on this
    // loop and the reports are still queued when the stop comes.
    for (int i = 0; i < 2000; ++i) link.conn->send.tryPutOrder(published("r" + std::to_string(i)));
    link.stop.stop();
    EXPECT_TRUE(co_await test::eventually([&] { return link.ended; }, 5000ms));
    EXPECT_TRUE(co_await test::eventually([&] { return link.hub.published.size() == 2000; }, 2000ms));
  });
  EXPECT_EQ(link.hub.published.size(), 2000u);
  EXPECT_EQ(link.log.count("unsent"), 0u);

  // Without a link, what is queued is counted in one line.
  HubLink down;
  down.cfg.CorvaneWSURL = "ws://127.0.0.1:1/ws";
  test::runAsync(down.ioc, [&]() -> awaitable<void> {
    down.start();
    for (int i = 0; i < 3; ++i) down.conn->send.tryPutOrder(published("r" + std::to_string(i)));
    // Waits for one failed dial, so the stop arrives while the loop is retrying and not before it
    // has begun.
    EXPECT_TRUE(co_await test::eventually([&] { return down.log.count("reconnecting") >= 1; }));
    down.stop.stop();
    EXPECT_TRUE(co_await test::eventually([&] { return down.ended; }));
  });
  EXPECT_EQ(down.log.count("corvane: stopped with 3 order report(s) unsent"), 1u);
}

// A command its account's full queue cannot take is answered and logged, never dropped silently.
TEST(HubConn, ACommandForAFullQueueIsAnsweredNotLost) {
  HubLink link;
  // Room for one command: o1 fills the queue and o2 finds it full.
  EnvelopeQueue orders(link.ioc.get_executor(), 1);
  link.conn->addAccountRoute("acc", orders);
  std::vector<std::pair<std::string, std::string>> dropped;  // account, topic
  // The connection passes on the account and the whole envelope it could not queue; answering the
  // sender is left to whoever sets this hook.
  link.conn->commandDropped = [&](const std::string& account, const Envelope& e) { dropped.emplace_back(account, e.Topic); };
  link.conn->routeOrder(orderEnvelope("order.perp.BTC-USDC.o1", R"({"order_id":"o1","account_id":"acc"})"));
  link.conn->routeOrder(orderEnvelope("order.perp.BTC-USDC.o2", R"({"order_id":"o2","account_id":"acc"})"));
  EXPECT_EQ(orders.size(), 1u);
  EXPECT_EQ(dropped, (std::vector<std::pair<std::string, std::string>>{{"acc", "order.perp.BTC-USDC.o2"}}));
  EXPECT_EQ(link.log.count("corvane: order command queue full for account=acc — command for order=o2 dropped"), 1u);
}

// Stops the service after a given number of back-off waits.
class CountingClock : public test::ManualClock {
 public:
  StopSignal* stop = nullptr;
  // The default means no stop from the clock. A test that lowers it must also set the stop
  // pointer, which is dereferenced once the count is reached.
  size_t stopAfter = SIZE_MAX;
  awaitable<bool> sleepUntil(StopSignal& s, TimePoint at) override {
    // The wait comes first, so the one that reaches the limit is still recorded in sleeps. The
    // result is then false, as for any wait ended by a stop, even if the sleep itself ran its
    // course.
    bool r = co_await ManualClock::sleepUntil(s, at);
    if (sleeps.size() >= stopAfter) stop->stop();
    co_return r && !s.stopped();
  }
};

// Reads the figure after the mark in each line that has it. stoll stops at the unit, so "—
// reconnecting in 500ms" gives 500.
std::vector<int64_t> loggedBackoffs(const test::LogCapture& log) {
  std::vector<int64_t> out;
  for (const auto& l : log.lines) {
    auto at = l.find("— reconnecting in ");
    if (at != std::string::npos) out.push_back(std::stoll(l.substr(at + std::string("— reconnecting in ").size())));
  }
  return out;
}

// Jitter scales each wait by 0.9 + 0.2 × r: 500 ms becomes 450 at r = 0, stays 500 at 0.5, and is
// 549 after truncation just below 1. The sixth doubling would give 32000 and is capped at 30000.
// Jitter comes after the cap, so a real wait can reach 32999.
TEST(HubConn, BackOffDoublesToTheCapWithJitter) {
  std::vector<int64_t> base = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  struct Case {
    double r;
    std::vector<int64_t> waits;  // whole milliseconds, truncated
  } cases[] = {
      {0.5, base},
      {0.0, {450, 900, 1800, 3600, 7200, 14400, 27000, 27000}},
      {0.999999, {549, 1099, 2199, 4399, 8799, 17599, 32999, 32999}},
  };
  for (const auto& c : cases) {
    HubLink link;
    // Far more refusals than the eight dials made, so no connection succeeds and resets the
    // back-off.
    link.hub.refuseNextUpgrade(503, 1000);
    link.cfg.ReconnectBaseMs = 500;
    link.cfg.ReconnectMaxMs = 30000;
    CountingClock clk;
    clk.stop = &link.stop;
    // One wait for each figure in base; the stop after the eighth is what lets the awaited loop
    // return.
    clk.stopAfter = 8;
    test::FixedRandom rnd;
    rnd.value = c.r;
    // Declared after the clock and the random source they install, so both scopes end before the
    // objects they point to are destroyed.
    test::ClockScope cs(&clk);
    test::RandomScope rs(&rnd);
    test::runAsync(link.ioc, [&]() -> awaitable<void> { co_await link.conn->reconnectLoop(); });
    EXPECT_EQ(loggedBackoffs(link.log), base);  // the figure before jitter
    std::vector<int64_t> waits;
    for (auto d : clk.sleeps) waits.push_back(std::chrono::duration_cast<Millis>(d).count());
    EXPECT_EQ(waits, c.waits) << "r=" << c.r;
  }
}

TEST(HubConn, BackOffResetsAfterALongConnectionAndRejectionsAreLogged) {
  HubLink link;
  link.cfg.ReconnectBaseMs = 500;
  link.cfg.ReconnectMaxMs = 30000;
  link.hub.refuseNextUpgrade(409, 3);
  CountingClock clk;
  clk.stop = &link.stop;
  test::FixedRandom rnd;
  test::ClockScope cs(&clk);
  test::RandomScope rs(&rnd);
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    asio::co_spawn(link.ioc, link.conn->reconnectLoop(), asio::detached);
    EXPECT_TRUE(co_await link.connected());
    // Makes the connection look a minute old without waiting, which is long enough for the
    // back-off to start afresh.
    clk.advance(std::chrono::minutes(1));
    link.hub.dropConnections();
    EXPECT_TRUE(co_await test::eventually([&] { return loggedBackoffs(link.log).size() == 4; }));
  });
  // Three refused dials double the wait; the fourth figure follows the long connection. Without
  // the reset it would be 4000.
  EXPECT_EQ(loggedBackoffs(link.log), (std::vector<int64_t>{500, 1000, 2000, 500}));
  EXPECT_EQ(link.log.count("corvane: REJECTED (409): dial refused for service \"svc\" — check for a duplicate process "
                           "or a misconfigured name; will keep retrying"),
            3u);
  // The REJECTED line of the first dial comes before it, at index 0, so a 409 produces two lines.
  EXPECT_EQ(link.log.lines.at(1), "corvane: dial: websocket: bad handshake (HTTP 409) — reconnecting in 500ms");
  EXPECT_EQ(link.log.count("corvane: read: "), 1u);
}

TEST(HubConn, HandshakeMustBeAnAcknowledgement) {
  HubLink link;
  // The hub's first message then has another type. The upgrade itself succeeds, but the connection
  // must not count as made, and the loop backs off as it does after a failed dial.
  link.hub.setAckType("snapshot");
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    link.start();
    EXPECT_TRUE(co_await test::eventually([&] { return link.log.count("reconnecting") >= 1; }));
  });
  EXPECT_TRUE(link.log.lines.at(0).starts_with("corvane: expected control.ack, got type=\"snapshot\" — reconnecting in "))
      << link.log.lines.at(0);
}

TEST(HubConn, StopEndsTheLoopWhileWaiting) {
  HubLink link;
  link.cfg.CorvaneWSURL = "ws://127.0.0.1:1/ws";  // nothing listens there
  // An hour's wait, so the loop can end within the 2 s allowed below only if the stop interrupts
  // the wait.
  link.cfg.ReconnectBaseMs = 3600'000;
  link.cfg.ReconnectMaxMs = 3600'000;
  test::runAsync(link.ioc, [&]() -> awaitable<void> {
    link.start();
    EXPECT_TRUE(co_await test::eventually([&] { return link.log.count("reconnecting in 3600000ms") == 1; }));
    link.stop.stop();
    EXPECT_TRUE(co_await test::eventually([&] { return link.ended; }, 2000ms));
  });
  EXPECT_TRUE(link.log.lines.at(0).starts_with("corvane: dial: dial tcp 127.0.0.1:1: connect: Connection refused"))
      << link.log.lines.at(0);
}

}  // namespace
}  // namespace hl::hub
