/*
 * Feeds raw websocket messages straight into the stream's dispatcher and checks which subscriber
 * queues receive them, what the decoded values are and what is logged. A shared fixture registers
 * one book queue and the queues of two wallets, with no connection behind them. Dispatch is a
 * plain call that decodes, picks the queues by coin or wallet and pushes without waiting, so a
 * test can look at queues and log right after sending. The log matters as much as the queues: it
 * separates messages that are dropped on purpose, which stay silent, from those that fail to
 * parse.
 */
#include <gtest/gtest.h>

#include "support/loop.hpp"
#include "venue/stream.hpp"

namespace hl::venue {
namespace {

// Wallet A is 0xabc and wallet B 0xdef. Just A listens for positions and just B for spot balances,
// so a message for the other wallet on those channels has no queue to go to. The queues hold 4
// items; the test of full queues relies on that number.
struct Fanout {
  asio::io_context ioc;
  StopSignal stop{ioc.get_executor()};
  config::Config cfg = config::defaults();
  hlWS ws{cfg, nullptr, stop};
  Queue<L2Book> btc{ioc.get_executor(), 4};
  Queue<std::vector<WsOrder>> ordersA{ioc.get_executor(), 4}, ordersB{ioc.get_executor(), 4};
  Queue<WsUserFills> fillsA{ioc.get_executor(), 4}, fillsB{ioc.get_executor(), 4};
  Queue<WsWebData2> posA{ioc.get_executor(), 4};
  Queue<WsSpotState> spotB{ioc.get_executor(), 4};
  test::LogCapture log;

  // The wallets are registered in mixed case on purpose: 0xAbC and 0xabc must end up as the same
  // account.
  Fanout() {
    ws.subscribeL2Book("BTC", btc);
    ws.subscribeOrderUpdates("0xAbC", ordersA);
    ws.subscribeOrderUpdates("0xdef", ordersB);
    ws.subscribeUserFills("0xabc", fillsA);
    ws.subscribeUserFills("0xDEF", fillsB);
    ws.subscribeWebData2("0xabc", posA);
    ws.subscribeSpotState("0xdef", spotB);
  }
  void send(std::string msg) { ws.dispatch(msg); }
};

// Coins are matched exactly, while wallets are matched in any case. The first three messages log
// nothing, whether delivered or dropped; the last sends a price as a bare number instead of text,
// which is a parse failure, hence exactly one line.
TEST(Dispatch, BooksGoToTheirCoinOnly) {
  Fanout f;
  f.send(R"({"channel":"l2Book","data":{"coin":"BTC","levels":[[{"px":"99.5","sz":"2","n":3}],[{"px":"100","sz":"1.25","n":1}]],"time":7}})");
  f.send(R"({"channel":"l2Book","data":{"coin":"btc","levels":[[],[]],"time":8}})");  // case differs: dropped
  f.send(R"({"channel":"l2Book","data":{"coin":"ETH","levels":[[],[]],"time":9}})");  // not registered
  f.send(R"({"channel":"l2Book","data":{"coin":"BTC","levels":[[{"px":99.5,"sz":"2","n":3}],[]],"time":10}})");
  ASSERT_EQ(f.btc.size(), 1u);
  auto book = *f.btc.tryPop();
  EXPECT_EQ(book.Time, 7);
  // Bids come first and asks second, as in the message: 99.5 is the bid and 100 the ask.
  ASSERT_EQ(book.Levels.size(), 2u);
  EXPECT_EQ(book.Levels[0][0].Px, 99.5);
  EXPECT_EQ(book.Levels[1][0].Sz, 1.25);
  EXPECT_EQ(book.Levels[0][0].N, 3);
  ASSERT_EQ(f.log.lines.size(), 1u);
  EXPECT_TRUE(f.log.lines[0].starts_with("hl_ws: l2Book parse: ")) << f.log.lines[0];
}

// The venue's own shape is read by a short path; every other spelling of the same book
// must come out the same through the general reader.
TEST(Dispatch, EverySpellingOfABookReadsTheSame) {
  // After the venue's own form come: members in another order; an upper-case key and unknown
  // members; repeated keys, where the last value wins (99.5, not 1); extra spaces; and an escaped
  // digit with a line break. A change to the short path must either read these alike or hand them
  // on.
  const char* spellings[] = {
      R"({"channel":"l2Book","data":{"coin":"BTC","time":7,"levels":[[{"px":"99.5","sz":"2","n":3},{"px":"99","sz":"0.001","n":12}],[{"px":"100","sz":"1.25","n":1}]]}})",
      R"({"data":{"levels":[[{"n":3,"sz":"2","px":"99.5"},{"px":"99","sz":"0.001","n":12}],[{"sz":"1.25","px":"100","n":1}]],"time":7,"coin":"BTC"},"channel":"l2Book"})",
      R"({"channel":"l2Book","data":{"coin":"BTC","time":7,"levels":[[{"PX":"99.5","sz":"2","n":3,"x":[1]},{"px":"99","sz":"0.001","n":12}],[{"px":"100","sz":"1.25","n":1}]]},"extra":null})",
      R"({"channel":"l2Book","data":{"coin":"BTC","time":7,"levels":[[{"px":"1","sz":"1","n":1,"px":"99.5","sz":"2","n":3},{"px":"99","sz":"0.001","n":12}],[{"px":"100","sz":"1.25","n":1}]]}})",
      R"({"channel":"l2Book","data":{"coin":"BTC","time":7,"levels":[ [ {"px": "99.5", "sz":"2","n":3} ,{"px":"99","sz":"0.001","n":12}],[{"px":"100","sz":"1.25","n":1}]]}})",
      R"({"channel":"l2Book","data":{"coin":"BTC","time":7,"levels":[[{"px":"9\u0039.5","sz":"2","n":3},{"px":"99","sz":"0.001","n":12}],[{"px":"100","sz":"1.25","n":1}]]
      }})",
  };
  // Exact comparison of doubles is intended: both readers must turn the same digits into the same
  // value.
  auto same = [](const L2Level& a, const L2Level& b) { return a.Px == b.Px && a.Sz == b.Sz && a.N == b.N; };
  for (const char* text : spellings) {
    Fanout f;
    f.send(text);
    ASSERT_EQ(f.btc.size(), 1u) << text;
    auto book = *f.btc.tryPop();
    EXPECT_EQ(book.Time, 7) << text;
    ASSERT_EQ(book.Levels.size(), 2u) << text;
    ASSERT_EQ(book.Levels[0].size(), 2u) << text;
    ASSERT_EQ(book.Levels[1].size(), 1u) << text;
    // The members of a level are in the order count, price, size, unlike the JSON.
    EXPECT_TRUE(same(book.Levels[0][0], {3, 99.5, 2})) << text;
    EXPECT_TRUE(same(book.Levels[0][1], {12, 99, 0.001})) << text;
    EXPECT_TRUE(same(book.Levels[1][0], {1, 100, 1.25})) << text;
    EXPECT_TRUE(f.log.lines.empty()) << text;
  }
}

// Found by fuzzing: a malformed message left the parse unusable for the second reader.
TEST(Dispatch, AMalformedMessageIsDroppedWithoutHarm) {
  // The first message breaks at the top level, before a channel can be found, and the second
  // inside a level, where a comma is missing after the first reader has begun. The good book at
  // the end shows that neither leaves state behind in the parser.
  Fanout f;
  f.send(R"({"ccriptionResponse","data":{"method":"subscribe","subscription":{"type":"l2Book","coin":"BTC"}}})");
  f.send(R"({"channel":"l2Book","data":{"coin":"BTC","time":7,"levels":[[{"px":"1" "sz":"2","n":3}],[]]}})");
  EXPECT_EQ(f.btc.size(), 0u);
  f.send(R"({"channel":"l2Book","data":{"coin":"BTC","levels":[[],[]],"time":8}})");
  EXPECT_EQ(f.btc.size(), 1u);  // the next good one still reads
}

TEST(Dispatch, AccountMessagesByWallet) {
  Fanout f;
  const std::string order = R"({"order":{"coin":"BTC","side":"B","limitPx":"100","sz":"1","oid":5,"timestamp":1,"origSz":"1"},"status":"open","statusTimestamp":2})";
  f.send(R"({"channel":"orderUpdates","data":[)" + order + "]}");                 // no user: everyone
  f.send(R"({"channel":"orderUpdates","data":[)" + order + R"(],"user":"0xABC"})");  // any case
  f.send(R"({"channel":"orderUpdates","data":[],"user":"0xabc"})");               // empty: dropped
  // A holds the message without a user and the one naming it; B holds just the first. The empty
  // list reached neither.
  EXPECT_EQ(f.ordersA.size(), 2u);
  EXPECT_EQ(f.ordersB.size(), 1u);
  EXPECT_EQ(f.ordersA.tryPop()->at(0).Order.Oid, 5);

  const std::string fill = R"({"coin":"BTC","px":"100","sz":"1","side":"B","time":1,"oid":5,"tid":9,"fee":"0.045","feeToken":"USDC"})";
  f.send(R"({"channel":"userFills","data":{"isSnapshot":true,"user":"0xabc","fills":[)" + fill + "]}}");
  f.send(R"({"channel":"userFills","data":{"isSnapshot":false,"user":"0xdef","fills":[)" + fill + "]}}");
  f.send(R"({"channel":"userFills","data":{"isSnapshot":false,"user":"0xabc","fills":[]}})");
  f.send(R"({"channel":"userFills","data":{"isSnapshot":true,"user":"0xdef","fills":[]}})");
  // A snapshot reaches its account (it marks a new subscription), even when empty; an
  // empty live list does not.
  ASSERT_EQ(f.fillsA.size(), 1u);
  auto snap = *f.fillsA.tryPop();
  EXPECT_TRUE(snap.IsSnapshot);
  ASSERT_EQ(snap.Fills.size(), 1u);
  EXPECT_EQ(snap.Fills[0].Tid, 9);
  // B got the live fill first and then the empty snapshot, and they are popped in that order. The
  // empty live list was sent to A, whose count of 1 shows that it was dropped.
  ASSERT_EQ(f.fillsB.size(), 2u);
  auto live = *f.fillsB.tryPop();
  EXPECT_FALSE(live.IsSnapshot);
  EXPECT_EQ(live.Fills.at(0).Fee, "0.045");
  EXPECT_TRUE(f.fillsB.tryPop()->IsSnapshot);

  // A null liquidation price is normal and must not fail the parse. The second message names B,
  // which has no position queue, so it is dropped without touching A.
  f.send(R"({"channel":"clearinghouseState","data":{"clearinghouseState":{"assetPositions":[{"position":{"coin":"BTC","szi":"-0.5","liquidationPx":null}}],"withdrawable":"5"},"user":"0xAbc"}})");
  f.send(R"({"channel":"clearinghouseState","data":{"clearinghouseState":{},"user":"0xdef"}})");
  ASSERT_EQ(f.posA.size(), 1u);
  EXPECT_EQ(f.posA.tryPop()->AssetPositions.at(0).Position.Szi, "-0.5");
  f.send(R"({"channel":"spotState","data":{"spotState":{"balances":[{"coin":"USDC","total":"12.5"}]},"user":""}})");
  EXPECT_EQ(f.spotB.size(), 1u);

  // Parse failures are logged; channels without subscribers and unknown channels are not decoded.
  f.send(R"({"channel":"orderUpdates","data":{"not":"a list"}})");
  f.send(R"({"channel":"pong"})");
  f.send(R"({"channel":"activeAssetCtx","data":"whatever"})");
  f.send("not json");
  // Of the four messages above just the first counts as a failure, since its channel has
  // subscribers and its data is an object instead of a list.
  ASSERT_EQ(f.log.lines.size(), 1u);
  EXPECT_TRUE(f.log.lines[0].starts_with("hl_ws: orderUpdates parse: "));
}

TEST(Dispatch, MessagesWithoutDataOrWithNonFiniteNumbersAreParseFailures) {
  Fanout f;
  // Text such as nan or inf is accepted by many number parsers, so the book reader has to refuse
  // it explicitly; a price like that would spoil each comparison made with it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"channel":"l2Book"})", "hl_ws: l2Book parse: "},
      {R"({"channel":"l2Book","data":null})", "hl_ws: l2Book parse: "},
      {R"({"channel":"orderUpdates","user":"0xabc"})", "hl_ws: orderUpdates parse: "},
      {R"({"channel":"userFills"})", "hl_ws: userFills parse: "},
      {R"({"channel":"clearinghouseState"})", "hl_ws: clearinghouseState parse: "},
      {R"({"channel":"spotState","user":"0xdef"})", "hl_ws: spotState parse: "},
      {R"({"channel":"l2Book","data":{"coin":"BTC","levels":[[{"px":"nan","sz":"1","n":1}],[]]}})", "hl_ws: l2Book parse: "},
      {R"({"channel":"l2Book","data":{"coin":"BTC","levels":[[{"px":"100","sz":"inf","n":1}],[]]}})", "hl_ws: l2Book parse: "},
      {R"({"channel":"l2Book","data":{"coin":"BTC","levels":[[{"px":"-Infinity","sz":"1","n":1}],[]]}})", "hl_ws: l2Book parse: "},
  };
  for (const auto& [msg, line] : cases) {
    // Clearing first ties the single expected line to this message.
    f.log.lines.clear();
    f.send(msg);
    ASSERT_EQ(f.log.lines.size(), 1u) << msg;
    EXPECT_TRUE(f.log.lines[0].starts_with(line)) << f.log.lines[0];
  }
  EXPECT_EQ(f.btc.size(), 0u);
  EXPECT_EQ(f.posA.size(), 0u);  // no empty state stands in for a missing one
  EXPECT_EQ(f.spotB.size(), 0u);

  // A message whose top-level user is not text is for nobody, on every channel, and says nothing.
  f.log.lines.clear();
  // Both records are valid, and the inner user of the fills names a subscribed wallet, so the bad
  // top-level user is the one thing that can keep them out.
  const std::string order = R"({"order":{"coin":"BTC","side":"B","limitPx":"100","sz":"1","oid":5,"timestamp":1,"origSz":"1"},"status":"open","statusTimestamp":2})";
  const std::string fill = R"({"coin":"BTC","px":"100","sz":"1","side":"B","time":1,"oid":5,"tid":9,"fee":"0","feeToken":"USDC"})";
  for (const std::string user : {"5", R"({"a":1})", "true", "[]"}) {
    f.send(R"({"channel":"orderUpdates","data":[)" + order + R"(],"user":)" + user + "}");
    f.send(R"({"channel":"l2Book","data":{"coin":"BTC","levels":[[],[]],"time":1},"user":)" + user + "}");
    f.send(R"({"channel":"userFills","data":{"isSnapshot":false,"user":"0xabc","fills":[)" + fill + R"(]},"user":)" + user + "}");
    f.send(R"({"channel":"clearinghouseState","data":{"clearinghouseState":{},"user":"0xabc"},"user":)" + user + "}");
  }
  EXPECT_EQ(f.ordersA.size() + f.ordersB.size() + f.btc.size() + f.fillsA.size() + f.posA.size(), 0u);
  EXPECT_TRUE(f.log.lines.empty());
  // Text, or no user at all, is read as before.
  f.send(R"({"channel":"l2Book","data":{"coin":"BTC","levels":[[],[]],"time":1},"user":"0xabc"})");
  EXPECT_EQ(f.btc.size(), 1u);
}

TEST(Dispatch, FullQueuesDropWithoutWaiting) {
  Fanout f;
  for (int i = 0; i < 10; ++i)
    f.send(R"({"channel":"l2Book","data":{"coin":"BTC","levels":[[],[]],"time":)" + std::to_string(i) + "}}");
  // Ten books with times 0 to 9 meet a queue of 4: 0 to 3 are kept and 4 to 9 dropped. Waiting for
  // room would hang here, since nothing pops until the loop is over.
  EXPECT_EQ(f.btc.size(), 4u);
  EXPECT_EQ(f.btc.tryPop()->Time, 0);  // the oldest stay; later ones were dropped
}

}  // namespace
}  // namespace hl::venue
