/*
 * Serves small HTTP answers from coroutines on its caller's executor. listen binds the port, run
 * accepts sockets and starts a serve coroutine for each one it admits, and serve reads a head,
 * calls the handler and writes the answer until the connection ends. The list conns_ carries the
 * cap and the evictions, while clients_ counts the coroutines still alive, evicted ones included.
 * run returns only when that count is zero, because those coroutines use the server's members.
 */
#include "net/server.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/clock.hpp"

namespace hl::net {
namespace http = beast::http;

Result<tcp::endpoint> parseListenAddress(std::string_view text) {
  const auto bad = [](std::string_view why) { return fail(std::string(why)); };
  // Splitting at the last colon keeps IPv6 whole: "[::1]:9090" gives "[::1]" and "9090", and the
  // brackets come off below.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("want HOST:PORT");
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  // With at most five digits the sum below reaches 99999 at most, so it cannot overflow; 65536 and
  // up are refused after the loop.
  if (port.empty() || port.size() > 5) return bad("the port must be a number from 0 to 65535");
  for (char c : port) {
    if (c < '0' || c > '9') return bad("the port must be a number from 0 to 65535");
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return bad("the port must be a number from 0 to 65535");
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return bad("the host must be an IP address");
  return tcp::endpoint(addr, static_cast<uint16_t>(value));
}

HttpServer::HttpServer(tcp::acceptor acceptor, Handler handler)
    : acceptor_(std::move(acceptor)), handler_(std::move(handler)), idle_(acceptor_.get_executor(), TimePoint::max()) {}

HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::listen(const asio::any_io_executor& ex, const tcp::endpoint& at,
                                                       Handler handler) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec still holds the first failure when it
  // is reported.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return std::unique_ptr<HttpServer>(new HttpServer(std::move(acceptor), std::move(handler)));
  return fail(ec.message());
}

tcp::endpoint HttpServer::local() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

awaitable<void> HttpServer::run(StopSignal& stop) {
  auto ex = co_await asio::this_coro::executor;
  {
    // Closing the acceptor ends the pending async_accept, so the loop wakes and sees the stop.
    StopSignal::Hook onStop(stop, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    while (!stop.stopped()) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseTuple);
      if (stop.stopped()) break;
      if (ec) {
        // Out of descriptors, say: try again shortly rather than spin.
        co_await clock().sleepFor(stop, std::chrono::milliseconds(100));
        continue;
      }
      if (conns_.size() >= maxClients && !evictOneWaiting()) continue;  // the socket closes as it goes
      // Counted before the coroutine starts, so that run's final wait cannot miss one that has not
      // yet begun.
      ++clients_;
      asio::co_spawn(ex, serve(stop, std::move(socket)), asio::detached);
    }
  }
  // The connections hold this server: they are closed by the stop and end before it does.
  while (clients_ > 0) co_await idle_.async_wait(kUseTuple);
}

bool HttpServer::evictOneWaiting() {
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    // Connections whose answer is being written are passed over; if all are, the newcomer is
    // dropped instead.
    if (!(*it)->waitingHead) continue;
    (*it)->evicted = true;
    (*it)->stream->close();  // its read ends, and its coroutine with it
    conns_.erase(it);
    return true;
  }
  return false;
}

awaitable<void> HttpServer::serve(StopSignal& stop, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  auto self = std::make_shared<Conn>(Conn{&stream});
  conns_.push_back(self);
  {
    StopSignal::Hook onStop(stop, [&stream] { stream.close(); });
    beast::flat_buffer buf;
    // A connection that says nothing at first is most likely idle: it goes soon.
    const auto headDue = std::chrono::steady_clock::now() + readLimit;
    // With the default limits the first bytes are due after 2 seconds and the whole first head
    // after 10, both counted from here. The min keeps a readLimit shorter than firstBytesLimit in
    // force.
    stream.expires_at(std::min(headDue, std::chrono::steady_clock::now() + firstBytesLimit));
    auto [fec, fn] = co_await stream.async_read_some(buf.prepare(headLimit), kUseTuple);
    buf.commit(fn);
    for (bool first = true; !fec && !stop.stopped(); first = false) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(static_cast<uint32_t>(headLimit));
      if (first) {
        stream.expires_at(headDue);
      } else {
        stream.expires_after(readLimit);
      }
      self->waitingHead = true;
      // buf outlives the parser, so bytes of a following request that came early are kept for the
      // next round. Body bytes make this read fail, since empty_body takes none, and the
      // connection ends without an answer.
      auto [rec, rn] = co_await http::async_read(stream, buf, parser, kUseTuple);
      if (rec || stop.stopped()) break;
      self->waitingHead = false;
      const auto& req = parser.get();
      std::string_view target = req.target();
      const std::string_view path = target.substr(0, target.find('?'));
      Reply r = handler_(req.method_string(), path);
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      res.set(http::field::content_type, r.contentType);
      res.keep_alive(req.keep_alive());
      res.body() = std::move(r.body);
      res.prepare_payload();
      stream.expires_after(writeLimit);
      auto [wec, wn] = co_await http::async_write(stream, res, kUseTuple);
      if (wec || !res.keep_alive() || stop.stopped()) break;
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
  }
  if (!self->evicted) conns_.remove(self);
  self->stream = nullptr;
  // The last coroutine wakes run, whose wait has no expiry of its own.
  if (--clients_ == 0) idle_.cancel();
}

}  // namespace hl::net
