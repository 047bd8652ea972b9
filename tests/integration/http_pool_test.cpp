// The HTTP client's kept-alive connections against a raw peer on loopback.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "net/http.hpp"
#include "net/transport.hpp"
#include "support/loop.hpp"

namespace hl::net {
namespace {

using tcp = asio::ip::tcp;

// A peer could push an extra answer after the real one, and a client that reused the connection
// would take it for the answer to its next request. The body read tells which happened: "spoof"
// means reuse, "fresh" means a new connection.
TEST(HttpPool, AConnectionWithBytesBeyondTheAnswerIsNotReused) {
  asio::io_context ioc;
  StopSignal stop(ioc.get_executor());
  HttpClient http(ioc.get_executor());
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  int accepted = 0;
  // The first connection answers and then sends a second, unasked-for answer.
  auto serve = [&]() -> awaitable<void> {
    // Runs until the acceptor is closed at the end of the test, which makes async_accept return an
    // error.
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      const int n = ++accepted;
      // The socket and the number are passed as parameters, not captured: parameters live in the
      // coroutine's frame, while the captures of this temporary lambda would be gone after its
      // first suspension.
      asio::co_spawn(ioc, [](tcp::socket s, int n) -> awaitable<void> {
        std::string in;
        for (;;) {
          // Reading up to the blank line takes in a whole request, since the test sends only GETs
          // without a body. What was read is then erased, so the next round waits for a new
          // request.
          auto [rec, len] = co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", kUseTuple);
          if (rec) co_return;
          in.erase(0, len);
          std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
          // Sent in the same write as the real answer, so the extra bytes follow directly behind
          // it.
          if (n == 1) out += "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nspoof";
          if (n > 1) out = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh";
          auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), kUseTuple);
          if (wec) co_return;
        }
      }(std::move(sock), n), asio::detached);
    }
  };
  asio::co_spawn(ioc, serve(), asio::detached);
  test::runAsync(ioc, [&]() -> awaitable<void> {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    auto a = co_await http.get(background(stop), url);
    EXPECT_TRUE(a && a->body == "first");
    auto b = co_await http.get(background(stop), url);
    EXPECT_TRUE(b && b->body == "fresh") << (b ? b->body : b.error().msg);
    auto c = co_await http.get(background(stop), url);
    EXPECT_TRUE(c && c->body == "fresh");
    acceptor.close();
  });
  // Three requests need two connections: one for a, then a second shared by b and c. A count of 3
  // would mean that nothing is reused.
  EXPECT_EQ(accepted, 2);  // the clean second connection was kept and reused
}

TEST(Dial, StopAndDeadlinesDoNotWaitForASlowNameLookup) {
  asio::io_context ioc;
  StopSignal stop(ioc.get_executor());
  HttpClient http(ioc.get_executor());
  // A lookup that hangs, as getaddrinfo does with an unreachable name server; its
  // answer comes only when the test gives it, long after everyone stopped waiting.
  std::vector<std::function<void(boost::system::error_code, tcp::resolver::results_type)>> pending;
  // The hook keeps each completion handler without calling it, so no lookup finishes while the
  // requests are waiting.
  setLookupForTests([&](const std::string&, const std::string&, auto done) { pending.push_back(std::move(done)); });
  test::runAsync(ioc, [&]() -> awaitable<void> {
    auto t0 = SteadyClock::now();
    // The deadline is 200 ms and the check allows 2 seconds, which leaves room for a slow machine
    // but not for a wait on the lookup.
    const Ctx limited = background(stop).withTimeout(std::chrono::milliseconds(200));
    auto r = co_await http.get(limited, "http://slow.example/info");
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().msg.ends_with("context deadline exceeded")) << r.error().msg;
    }
    EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(2));

    asio::steady_timer later(ioc, std::chrono::milliseconds(50));
    // This request has no deadline, so only the stop after 50 ms can end it, and the error says
    // "canceled" instead of "deadline exceeded".
    later.async_wait([&](auto) { stop.stop(); });
    t0 = SteadyClock::now();
    auto s = co_await http.get(background(stop), "http://slow.example/info");
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_TRUE(s.error().msg.ends_with("context canceled")) << s.error().msg;
    }
    EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(2));
  });
  // The late answers find nobody waiting and are dropped.
  EXPECT_EQ(pending.size(), 2u);
  // The two requests are over by now, so their handlers must cope with being called late; the
  // short run after this lets whatever they queued execute.
  for (auto& done : pending) done(asio::error::host_not_found, {});
  ioc.run_for(std::chrono::milliseconds(20));
  // The hook refers to the local vector and is set outside any object of this test, so it must be
  // removed before the vector goes away.
  setLookupForTests(nullptr);
}

}  // namespace
}  // namespace hl::net
