/*
 * Accepts loopback connections and runs a coroutine for each, reading HTTP requests in a loop
 * until the client leaves or a response ends the connection. An upgrade request leaves that loop:
 * after the check it becomes a WebSocket peer, handed to the session handler. Ordinary responses
 * can carry marker headers that turn them into a hang, a reset or a delay, tested in that order
 * before anything is written. Peer sends go through a queue with one writer, so handlers may send
 * without waiting.
 */
#include "server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

namespace sandbox {
namespace websocket = beast::websocket;
using hl::kUseTuple;

namespace {

template <class Stream>
class Peer : public WsPeer, public std::enable_shared_from_this<Peer<Stream>> {
 public:
  explicit Peer(websocket::stream<Stream> ws) : ws_(std::move(ws)), wake_(ws_.get_executor(), hl::TimePoint::max()) {}

  void start() {
    asio::co_spawn(ws_.get_executor(), writer(this->shared_from_this()), asio::detached);
  }
  void send(std::string text) override {
    // Text sent after close is dropped silently. Otherwise the cancelled timer wakes the writer,
    // which sleeps on it while the queue is empty.
    if (!open_) return;
    out_.push_back(std::move(text));
    wake_.cancel();
  }
  awaitable<std::optional<std::string>> read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, kUseTuple);
    if (ec) {
      close();
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buf.data());
  }
  void close() override {
    if (!open_) return;
    open_ = false;
    boost::system::error_code ignored;
    // Closes the TCP socket without a WebSocket close handshake, which makes a read or write still
    // pending fail and its coroutine end.
    beast::get_lowest_layer(ws_).socket().close(ignored);
    wake_.cancel();
  }
  bool open() const override { return open_; }

 private:
  // Holds its own reference, so the peer can outlive the session handler until the socket closes.
  // Beast allows one write at a time on a stream, hence a single writer; the message is moved out
  // of the queue first, since send may append while the write is under way.
  static awaitable<void> writer(std::shared_ptr<Peer> self) {
    while (self->open_) {
      if (self->out_.empty()) {
        co_await self->wake_.async_wait(kUseTuple);
        continue;
      }
      std::string msg = std::move(self->out_.front());
      self->out_.pop_front();
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(msg), kUseTuple);
      if (ec) self->close();
    }
  }

  websocket::stream<Stream> ws_;
  asio::steady_timer wake_;
  std::deque<std::string> out_;
  bool open_ = true;
};

}  // namespace

Response textResponse(const Request& req, http::status status, std::string body, std::string contentType) {
  Response res(status, req.version());
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

Server::Server(const asio::any_io_executor& ex, HttpHandler http, UpgradeCheck check, WsHandler ws,
               asio::ssl::context* tls, unsigned short port)
    : acceptor_(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
      http_(std::move(http)),
      check_(std::move(check)),
      ws_(std::move(ws)),
      tls_(tls) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ex, acceptLoop(), asio::detached);
}

void Server::stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

awaitable<void> Server::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(kUseTuple);
    if (ec) co_return;
    sock.set_option(asio::ip::tcp::no_delay(true));
    auto ex = acceptor_.get_executor();
    if (tls_) {
      asio::co_spawn(ex, serve(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *tls_)),
                     asio::detached);
    } else {
      asio::co_spawn(ex, serve(beast::tcp_stream(std::move(sock))), asio::detached);
    }
  }
}

template <class Stream>
awaitable<void> Server::serve(Stream stream) {
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
    if (ec) co_return;
  }
  beast::flat_buffer buf;
  for (;;) {
    Request req;
    auto [ec, n] = co_await http::async_read(stream, buf, req, kUseTuple);
    if (ec) co_return;
    if (websocket::is_upgrade(req)) {
      // Zero, or no check at all, lets the upgrade through; a value such as 409 becomes the status
      // of the refusal, after which the connection ends.
      if (int status = check_ ? check_(req) : 0) {
        auto res = textResponse(req, static_cast<http::status>(status), "refused\n", "text/plain");
        res.keep_alive(false);
        co_await http::async_write(stream, res, kUseTuple);
        co_return;
      }
      websocket::stream<Stream> ws(std::move(stream));
      auto [aec] = co_await ws.async_accept(req, kUseTuple);
      if (aec) co_return;
      auto peer = std::make_shared<Peer<Stream>>(std::move(ws));
      peer->start();
      co_await ws_(peer, std::move(req));
      co_return;
    }
    auto res = http_(req);
    if (res.find(kHangHeader) != res.end()) {
      co_await stream.async_read_some(buf.prepare(1), kUseTuple);  // ends when the client goes
      co_return;
    }
    if (res.find(kResetHeader) != res.end()) {
      auto& sock = beast::get_lowest_layer(stream).socket();
      boost::system::error_code ignored;
      // Lingering for zero seconds makes close discard unsent data and send a RST in place of the
      // normal FIN.
      sock.set_option(asio::socket_base::linger(true, 0), ignored);
      sock.close(ignored);
      co_return;
    }
    if (auto d = res.find(kDelayHeader); d != res.end()) {
      asio::steady_timer wait(stream.get_executor(), std::chrono::milliseconds(std::stoll(std::string(d->value()))));
      // The delay is parsed before the erase, which invalidates the iterator and keeps the marker
      // off the wire.
      res.erase(kDelayHeader);
      co_await wait.async_wait(kUseTuple);
    }
    bool keep = res.keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, res, kUseTuple);
    if (wec || !keep) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      co_return;
    }
  }
}

}  // namespace sandbox
