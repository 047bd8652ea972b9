// The hub's HTTP queries and the HTTP and WebSocket clients under them, against the
// sandbox hub on loopback (plain and TLS).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/json.hpp"
#include "hub/api.hpp"
#include "net/websocket.hpp"
#include "sandbox/hub.hpp"
#include "support/env.hpp"
#include "support/loop.hpp"

namespace hl::hub {
namespace {

using namespace std::chrono_literals;

// The sandbox hub and the client share one io_context, so a single runAsync call drives both ends.
// The context is declared first because the other members take their executor from it, and url
// comes after hub because it asks the hub for its address.
struct Api {
  asio::io_context ioc;
  sandbox::Hub hub{ioc.get_executor()};
  StopSignal stop{ioc.get_executor()};
  net::HttpClient http{ioc.get_executor()};
  std::string url = hub.wsURL();
  // Each call starts a new limit of 5 seconds, so a slow step does not use up the time of the next
  // one.
  Ctx ctx() { return background(stop).withTimeout(5s); }
};

// The values are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::string envelopeLine(const std::string& id, const std::string& topic, const std::string& orderID,
                         const std::string& status) {
  return R"({"id":")" + id + R"(","type":"order","topic":")" + topic + R"(","payload":{"order_id":")" + orderID +
         R"(","symbol":"BTC-USDC","side":"buy","qty":1,"status":")" + status + R"("}})";
}

// The queries treat a status differently. A failed replay reports the status alone, the two order
// queries add the body, and the route list is decoded whatever the status.
TEST(HubApi, StatusRulesAndErrorTexts) {
  Api a;
  test::runAsync(a.ioc, [&]() -> awaitable<void> {
    // The body holds a valid envelope line, yet the 404 decides: the line is not returned as a
    // result.
    a.hub.script("/replay", 404, envelopeLine("e1", "t", "o1", "open") + "\n");
    auto replay = co_await replayTopic(a.http, a.ctx(), a.url, "", "order.perp.BTC-USDC", 500);
    EXPECT_EQ(replay ? "" : replay.error().msg, "replay order.perp.BTC-USDC: status 404");

    // White space around the body is trimmed, so "  \t denied\n" ends the message as "denied".
    a.hub.script("/orders/open", 401, "  \t denied\n");
    auto open = co_await fetchOpenOrderIDs(a.http, a.ctx(), a.url, "", "order.perp.BTC-USDC");
    EXPECT_EQ(open ? "" : open.error().msg, "orders/open order.perp.BTC-USDC: status 401: denied");

    a.hub.script("/orders/replay", 500, "boom\n");
    auto hist = co_await fetchOrderHistory(a.http, a.ctx(), a.url, "", "o1");
    EXPECT_EQ(hist ? "" : hist.error().msg, "orders/replay o1: status 500: boom");

    // Answered with status 500 and an unknown field "x", and still expected to decode.
    a.hub.setRoutes(R"([{"route_id":"r1","symbol":"BTC-USDC","venue":"perp","tick_size":0.5,"book_depth":10,)"
                    R"("taker_fee_percent":0.045,"topics":{"market":"m","order":"order.perp.BTC-USDC"},"x":1}])",
                    500);
    auto routes = co_await fetchRoutes(a.http, a.ctx(), a.url, "");
    EXPECT_TRUE(routes);
    if (routes && routes->size() == 1) {
      EXPECT_EQ((*routes)[0].RouteID, "r1");
      EXPECT_EQ((*routes)[0].TakerFeePercent, 0.045);
      EXPECT_EQ((*routes)[0].Topics.Order, "order.perp.BTC-USDC");
    } else {
      ADD_FAILURE() << "routes not decoded";
    }
    // Each of these is refused as a whole: a fraction in an integer field, an integer written with
    // an exponent (1e2, though it equals 100), and an object where a list is expected.
    for (auto bad : {R"([{"route_id":"r","book_depth":1.5}])", R"([{"route_id":"r","size_decimals":1e2}])",
                     R"({"route_id":"r"})"}) {
      a.hub.setRoutes(bad);
      EXPECT_FALSE(co_await fetchRoutes(a.http, a.ctx(), a.url, "")) << bad;
    }
    a.hub.setRoutes("null");
    auto none = co_await fetchRoutes(a.http, a.ctx(), a.url, "");
    EXPECT_TRUE(none && none->empty());

    // null counts as an empty list, and text after the first complete value is ignored.
    for (auto body : {"null", "[]", "[] trailing"}) {
      a.hub.script("/orders/open", 200, body);
      auto ids = co_await fetchOpenOrderIDs(a.http, a.ctx(), a.url, "", "t");
      EXPECT_TRUE(ids && ids->empty()) << body;
    }
    // One element of the wrong type refuses the whole list; "o1" is not returned on its own.
    a.hub.script("/orders/open", 200, R"(["o1",2])");
    EXPECT_FALSE(co_await fetchOpenOrderIDs(a.http, a.ctx(), a.url, "", "t"));
  });
}

// Lines that do not parse are passed over, but a line beyond kMaxLine fails the whole answer, even
// with good lines on both sides of it.
TEST(HubApi, LinesOfReplayAnswers) {
  Api a;
  test::runAsync(a.ioc, [&]() -> awaitable<void> {
    // The answer mixes an empty line, a CRLF ending, a line that is not JSON, one of spaces only,
    // and a last line without a newline. Just e1 and e2 must come out, in that order.
    a.hub.script("/replay", 200,
                 "\n" + envelopeLine("e1", "t", "o1", "open") + "\r\nnot json\n   \n" +
                     envelopeLine("e2", "t", "o1", "filled"));
    auto two = co_await replayTopic(a.http, a.ctx(), a.url, "", "t", 500);
    EXPECT_TRUE(two && two->size() == 2 && (*two)[0].ID == "e1" && (*two)[1].ID == "e2");

    a.hub.script("/orders/replay", 200,
                 envelopeLine("e1", "t", "o1", "open") + "\n" + std::string(kMaxLine + 10, 'x') + "\n" +
                     envelopeLine("e2", "t", "o1", "filled") + "\n");
    EXPECT_FALSE(co_await fetchOrderHistory(a.http, a.ctx(), a.url, "", "o1"));
  });
}

// Makes five requests and then compares what the hub recorded. The order of the calls matters,
// since the checks below pick requests by index: replay, open orders with a wrong key, open
// orders, history, routes.
TEST(HubApi, RequestsCarryTheKeyOnlyWhenSetAndSortedBodies) {
  Api a;
  test::runAsync(a.ioc, [&]() -> awaitable<void> {
    // Sent before the hub has a key and with an empty one, which must leave out the Authorization
    // header instead of sending an empty token.
    EXPECT_TRUE(co_await replayTopic(a.http, a.ctx(), a.url, "", "order.perp.BTC-USDC", 500));
    a.hub.setAPIKey("sekrit");
    auto refused = co_await fetchOpenOrderIDs(a.http, a.ctx(), a.url, "wrong", "t");
    EXPECT_EQ(refused ? "" : refused.error().msg, "orders/open t: status 401: unauthorized");
    EXPECT_TRUE(co_await fetchOpenOrderIDs(a.http, a.ctx(), a.url, "sekrit", "t"));
    EXPECT_TRUE(co_await fetchOrderHistory(a.http, a.ctx(), a.url, "sekrit", "o1"));
    EXPECT_TRUE(co_await fetchRoutes(a.http, a.ctx(), a.url, "sekrit"));
  });
  auto& seen = a.hub.httpRequests;
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].path, "/replay");
  // The keys of the body are in alphabetical order, so the text can be compared as a whole.
  EXPECT_EQ(seen[0].body, R"({"direction":"desc","limit":500,"topic":"order.perp.BTC-USDC"})");
  EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");
  EXPECT_FALSE(seen[0].headers.contains("Authorization"));
  // The refused request is recorded too, which is why the accepted one after it has index 2.
  EXPECT_EQ(seen[1].headers["Authorization"], "Bearer wrong");
  EXPECT_EQ(seen[2].body, R"({"topic":"t"})");
  EXPECT_EQ(seen[3].body, R"({"order_id":"o1"})");
  EXPECT_EQ(seen[4].method, "GET");
  EXPECT_EQ(seen[4].body, "");
  EXPECT_FALSE(seen[4].headers.contains("Content-Type"));
  EXPECT_EQ(seen[4].headers["Authorization"], "Bearer sekrit");
  // The 401 in between did not cost the connection either.
  EXPECT_EQ(a.http.dials(), 1u);  // one kept-alive connection served all five
}

TEST(HttpClient, RedirectsAndDeadlines) {
  Api a;
  test::runAsync(a.ioc, [&]() -> awaitable<void> {
    // The 302 points to /routes by path alone, so the client must complete it with the host and
    // port of the first request. The "[]" is the hub's route list, which this test never fills.
    a.hub.script("/old", 302, "", "/routes");
    auto moved = co_await a.http.get(a.ctx(), "http://127.0.0.1:" + std::to_string(a.hub.port()) + "/old");
    EXPECT_TRUE(moved && moved->status == 200 && moved->body == "[]");
    // A redirect to itself would never end; the client gives up after 10 and names the address in
    // the error.
    a.hub.script("/loop", 307, "", "/loop");
    auto loop = co_await a.http.post(a.ctx(), "http://127.0.0.1:" + std::to_string(a.hub.port()) + "/loop", {}, "{}");
    EXPECT_TRUE(!loop && loop.error().msg.ends_with("/loop\": stopped after 10 redirects")) << loop.error().msg;

    auto refused = co_await a.http.get(a.ctx(), "http://127.0.0.1:1/x");
    EXPECT_EQ(refused ? "" : refused.error().msg,
              "Get \"http://127.0.0.1:1/x\": dial tcp 127.0.0.1:1: connect: Connection refused");
    // A peer that never answers: the caller's deadline is the only bound.
    asio::ip::tcp::acceptor silent(a.ioc, {asio::ip::make_address("127.0.0.1"), 0});
    auto started = SteadyClock::now();
    // A limit of 200 ms replaces the usual 5 seconds, so the time check below can tell the two
    // apart.
    auto timedOut = co_await a.http.get(background(a.stop).withTimeout(200ms),
                                        "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
    EXPECT_TRUE(!timedOut && timedOut.error().msg.ends_with("context deadline exceeded"));
    EXPECT_LT(SteadyClock::now() - started, 5s);
  });
}

// A CA and a certificate for localhost signed by it, made with the openssl tool.
struct TestPKI {
  test::TempDir dir;
  // caPem holds the certificate's text, while cert and key are paths into dir, so this object must
  // live as long as those files are needed.
  std::string caPem, cert, key;
  TestPKI() {
    auto d = dir.path().string();
    std::string cmd = "cd " + d +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
                      " -out ca.pem -subj /CN=hl-test-ca -days 2"
                      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key"
                      " -out leaf.csr -subj /CN=localhost"
                      " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext"
                      " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem"
                      " -days 2 -extfile ext) >/dev/null 2>&1";
    // Pairs with the closing bracket at the end of the command, so the redirection silences the
    // whole chain and not just its last step. The && signs end the chain at the first failure.
    cmd = "(" + cmd;
    // On failure caPem stays empty, which the test checks before it uses the paths.
    if (std::system(cmd.c_str()) != 0) return;
    std::ifstream in(dir.path() / "ca.pem");
    caPem.assign(std::istreambuf_iterator<char>(in), {});
    cert = (dir.path() / "leaf.pem").string();
    key = (dir.path() / "leaf.key").string();
  }
};

// The HTTP client and the WebSocket client are each tried before and after the CA is added. The
// refusals must come first, because the trust applies to every later connection in the process.
TEST(Tls, SelfSignedPeerRefusedUntilItsCAIsTrusted) {
  TestPKI pki;
  ASSERT_FALSE(pki.caPem.empty()) << "openssl could not make the test certificates";
  asio::io_context ioc;
  asio::ssl::context server(asio::ssl::context::tls_server);
  server.use_certificate_chain_file(pki.cert);
  server.use_private_key_file(pki.key, asio::ssl::context::pem);
  // The hub gets a pointer to the TLS context, which is therefore declared before it and destroyed
  // after it.
  sandbox::Hub hub(ioc.get_executor(), &server);
  StopSignal stop(ioc.get_executor());
  net::HttpClient http(ioc.get_executor());
  const std::string port = std::to_string(hub.port());
  test::runAsync(ioc, [&]() -> awaitable<void> {
    // One limit of 5 seconds covers all the connections below together.
    auto ctx = background(stop).withTimeout(5s);
    auto get = co_await http.get(ctx, "https://localhost:" + port + "/routes");
    EXPECT_TRUE(!get && get.error().msg.find("certificate verify failed") != std::string::npos)
        << (get ? "accepted" : get.error().msg);
    auto ws = co_await net::WsConn::dial(ctx, "wss://localhost:" + port + "/ws", {});
    EXPECT_TRUE(!ws && ws.error().msg.find("certificate verify failed") != std::string::npos);

    // The HTTP client was built before this call and is not rebuilt, so the new CA must take
    // effect on clients that already exist.
    EXPECT_TRUE(net::trustCertificate(pki.caPem));
    auto trusted = co_await http.get(ctx, "https://localhost:" + port + "/routes");
    EXPECT_TRUE(trusted && trusted->status == 200) << (trusted ? "" : trusted.error().msg);
    auto wsOk = co_await net::WsConn::dial(ctx, "wss://localhost:" + port + "/ws", {});
    EXPECT_TRUE(wsOk) << (wsOk ? "" : wsOk.error().msg);
    if (wsOk) {
      // The hub speaks first with an acknowledgement, so reading it shows that the link carries
      // messages and not just that the handshake passed.
      auto ack = co_await (*wsOk)->read(ctx);
      EXPECT_TRUE(ack && ack->find("control.ack") != std::string::npos);
    }
    // The name must match too: the certificate is for localhost, not for this name.
    auto wrongName = co_await http.get(ctx, "https://localhost.localdomain.invalid:" + port + "/routes");
    EXPECT_FALSE(wrongName);
  });
}

}  // namespace
}  // namespace hl::hub
