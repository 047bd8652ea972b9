#include "net/server.hpp"

#include <gtest/gtest.h>

#include "support/loop.hpp"

namespace hl::net {
namespace {

using namespace std::chrono_literals;

TEST(HttpServer, ListenAddresses) {
  struct Case {
    const char* text;
    const char* want;  // the endpoint, or the error
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"[::1]:0", "[::1]:0"},
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"localhost:9464", "the host must be an IP address"},
      {"127.0.0.1", "want HOST:PORT"},
      {"127.0.0.1:", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:65536", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:-1", "the port must be a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    auto r = parseListenAddress(c.text);
    std::string got;
    if (r) {
      got = r->address().is_v6() ? "[" + r->address().to_string() + "]" : r->address().to_string();
      got += ":" + std::to_string(r->port());
    } else {
      got = r.error().msg;
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Writes what is given, then reads until the server closes or 5 s pass.
awaitable<std::string> talk(tcp::endpoint at, std::string request) {
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [cec] = co_await sock.async_connect(at, kUseTuple);
  if (cec) co_return "connect: " + cec.message();
  co_await asio::async_write(sock, asio::buffer(request), kUseTuple);
  std::string got;
  asio::steady_timer limit(sock.get_executor(), std::chrono::seconds(5));
  limit.async_wait([&sock](auto ec) {
    if (!ec) sock.close();
  });
  for (char buf[4096];;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kUseTuple);
    got.append(buf, n);
    if (ec) break;
  }
  limit.cancel();
  co_return got;
}

TEST(HttpServer, AnswersItsClientsAndCutsOffTheOversizedAndTheSlow) {
  asio::io_context ioc;
  StopSignal stop(ioc.get_executor());
  std::vector<std::string> asked;
  auto server = HttpServer::listen(ioc.get_executor(), *parseListenAddress("127.0.0.1:0"),
                                   [&](std::string_view method, std::string_view path) {
                                     asked.push_back(std::string(method) + " " + std::string(path));
                                     return Reply{path == "/a" ? 200 : 404, "text/plain", "body of " + std::string(path)};
                                   });
  ASSERT_TRUE(server) << server.error().msg;
  (*server)->readLimit = 300ms;
  (*server)->firstBytesLimit = 100ms;
  (*server)->headLimit = 1024;
  (*server)->maxClients = 2;
  const tcp::endpoint at = (*server)->local();
  bool ended = false;
  asio::co_spawn(ioc, (*server)->run(stop), [&](std::exception_ptr) { ended = true; });

  test::runAsync(ioc, [&]() -> awaitable<void> {
    // Two requests on one kept-alive connection, the second closing it; the query is not part of the path.
    auto two = co_await talk(at, "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(two.find("HTTP/1.1 200 OK"), std::string::npos) << two;
    EXPECT_NE(two.find("body of /a"), std::string::npos) << two;
    EXPECT_NE(two.find("HTTP/1.1 404 Not Found"), std::string::npos) << two;

    // A head over the limit is never handled: the connection is closed without an answer.
    auto big = co_await talk(at, "GET /a HTTP/1.1\r\nX-Pad: " + std::string(4096, 'p') + "\r\n\r\n");
    EXPECT_EQ(big, "");
    // A client that never finishes its request is cut off at the read limit (well before
    // the 5 s the test waits), and so is one that sends nothing.
    const TimePoint start = SteadyClock::now();
    auto slowTalk = talk(at, "GET /a HTTP/1.1\r\nHost: h\r\n");
    auto silentTalk = talk(at, "");
    auto [slow, silent] = co_await (std::move(slowTalk) && std::move(silentTalk));
    EXPECT_EQ(slow, "");
    EXPECT_EQ(silent, "");
    EXPECT_LT(SteadyClock::now() - start, 4s);

    // One that sends nothing goes at the first-bytes limit, long before the read limit.
    (*server)->readLimit = 10s;
    const TimePoint quiet = SteadyClock::now();
    EXPECT_EQ(co_await talk(at, ""), "");
    EXPECT_LT(SteadyClock::now() - quiet, 4s);

    // At the cap the oldest connection that has not sent a whole request head makes room:
    // idle and slow clients, however many, never lock a health check out.
    std::vector<std::unique_ptr<tcp::socket>> slowOnes;
    for (int i = 0; i < 200; ++i) {
      auto sock = std::make_unique<tcp::socket>(ioc);
      co_await sock->async_connect(at, kUseTuple);
      co_await asio::async_write(*sock, asio::buffer(std::string("GET /a HTTP/1.1\r\n")), kUseTuple);
      slowOnes.push_back(std::move(sock));
    }
    co_await test::eventually([] { return false; }, 50ms);
    for (int i = 0; i < 3; ++i) {
      auto answered = co_await talk(at, "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      EXPECT_NE(answered.find("body of /a"), std::string::npos) << answered;
    }
    slowOnes.clear();
    // A stop ends the server with a client still connected.
    tcp::socket open(ioc);
    co_await open.async_connect(at, kUseTuple);
    co_await test::eventually([] { return false; }, 20ms);
    stop.stop();
    EXPECT_TRUE(co_await test::eventually([&] { return ended; }, 2000ms));
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /a", "GET /b", "GET /a", "GET /a", "GET /a"}));
}

// An answer its client does not read is given up at the write limit, and its
// connection makes room for the next client.
TEST(HttpServer, AnAnswerNobodyReadsIsGivenUpAtTheWriteLimit) {
  asio::io_context ioc;
  StopSignal stop(ioc.get_executor());
  auto server = HttpServer::listen(ioc.get_executor(), *parseListenAddress("127.0.0.1:0"),
                                   [](std::string_view, std::string_view path) {
                                     return Reply{200, "text/plain", path == "/big" ? std::string(64 << 20, 'x') : "small"};
                                   });
  ASSERT_TRUE(server) << server.error().msg;
  (*server)->writeLimit = 300ms;
  (*server)->maxClients = 1;
  const tcp::endpoint at = (*server)->local();
  asio::co_spawn(ioc, (*server)->run(stop), asio::detached);
  test::runAsync(ioc, [&]() -> awaitable<void> {
    tcp::socket reader(ioc);
    co_await reader.async_connect(at, kUseTuple);
    co_await asio::async_write(reader, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: h\r\n\r\n")), kUseTuple);
    std::string answered;
    for (int i = 0; i < 30 && answered.find("small") == std::string::npos; ++i) {
      co_await test::eventually([] { return false; }, 100ms);
      answered = co_await talk(at, "GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    }
    EXPECT_NE(answered.find("small"), std::string::npos);
    reader.close();
    stop.stop();
  });
}

}  // namespace
}  // namespace hl::net
