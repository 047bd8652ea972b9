/*
 * Opens a client WebSocket over a dialed TCP or TLS stream and moves whole messages across it. The
 * templates in the unnamed namespace do the I/O for either stream type, and the WsConn methods
 * choose between them by visiting ws_. Reads, writes and pings run under a guard that ends an
 * overdue or stopped operation by closing the socket, so a timeout costs the whole connection and
 * the caller has to dial again. Failures come back as Result errors carrying the text to log.
 */
#include "net/websocket.hpp"

#include "core/format.hpp"
#include "core/json.hpp"

namespace hl::net {
namespace websocket = beast::websocket;

namespace {

// Has to run before the handshake, because the decorator edits the upgrade request as it is built.
template <class Ws>
void configure(Ws& ws, const Headers& headers) {
  // Deadlines are ours; the stream keeps none of its own and never pings by itself.
  ws.set_option(websocket::stream_base::timeout{beast::websocket::stream_base::none(),
                                                 beast::websocket::stream_base::none(), false});
  // The headers are captured by value: the stream stores this function and calls it later, during
  // the handshake.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "hyperliquid");
    // set() replaces a field of the same name, so a User-Agent among the caller's headers wins
    // over the default, and of two equal names the last one stays.
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  ws.text(true);
}

template <class Ws>
awaitable<Result<void>> upgrade(Ws& ws, const Url& url, int* refusedStatus) {
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, url.hostHeader(), url.target(), kUseTuple);
  if (ec) {
    // The peer answered in HTTP but did not switch protocols. Only this case writes refusedStatus;
    // a network failure leaves the 0 that dial() put there.
    if (ec == websocket::error::upgrade_declined) {
      if (refusedStatus) *refusedStatus = static_cast<int>(res.result_int());
      co_return fail(format("websocket: bad handshake (HTTP %d)", res.result_int()));
    }
    co_return fail(ec.message());
  }
  co_return Result<void>{};
}

template <class Ws>
awaitable<Result<std::string>> readMessage(Ws& ws, beast::flat_buffer& buf) {
  // Completes at the end of a message, however many frames it came in. Control frames met on the
  // way are handled inside this call, so they go unnoticed while no read is pending.
  auto [ec, n] = co_await ws.async_read(buf, kUseTuple);
  if (ec) {
    if (ec == websocket::error::closed)
      co_return fail(format("websocket: close %d %s", static_cast<int>(ws.reason().code),
                            std::string(ws.reason().reason.data(), ws.reason().reason.size())));
    co_return fail(ec == asio::error::eof ? "EOF" : ec.message());
  }
  // Room behind the text for the JSON reader's padding, so it reads in place.
  std::string s;
  s.reserve(n + simdjson::SIMDJSON_PADDING);
  // A flat_buffer is one contiguous block, so a single copy takes it all. The capacity reserved
  // above is enough for the text, so assign() keeps it.
  s.assign(static_cast<const char*>(buf.cdata().data()), buf.size());
  co_return s;
}

template <class Ws>
awaitable<Result<void>> writeMessage(Ws& ws, std::string_view text) {
  auto [ec, n] = co_await ws.async_write(asio::buffer(text.data(), text.size()), kUseTuple);
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

template <class Ws>
awaitable<Result<void>> pingOnce(Ws& ws, websocket::ping_data payload) {
  auto [ec] = co_await ws.async_ping(payload, kUseTuple);
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

}  // namespace

// Works in three steps: dial the stream, wrap it in a WsConn, then upgrade it. The connection is
// handed out only after the upgrade succeeded.
awaitable<Result<std::unique_ptr<WsConn>>> WsConn::dial(const Ctx& ctx, const std::string& text,
                                                       const Headers& headers, int* refusedStatus) {
  if (refusedStatus) *refusedStatus = 0;
  auto url = parseUrl(text);
  if (!url) co_return std::unexpected(url.error());
  if (url->scheme != "ws" && url->scheme != "wss") co_return fail("malformed ws or wss URL");
  // One limit covers both the dial and the upgrade: a dial that took 30 seconds leaves 15 for the
  // upgrade.
  Ctx limited = ctx.withTimeout(kHandshakeLimit);
  auto stream = co_await dialStream(limited, *url);
  if (!stream) co_return std::unexpected(stream.error());

  std::unique_ptr<WsConn> conn;
  if (auto* plain = std::get_if<0>(&*stream)) {
    conn = std::make_unique<WsConn>(std::make_unique<Plain>(std::move(**plain)));
  } else {
    conn = std::make_unique<WsConn>(std::make_unique<Secure>(std::move(*std::get<1>(*stream))));
  }
  // The visit configures the stream at once but only creates the upgrade coroutine, which the
  // guard then runs. That coroutine holds references to *ws and *url, both owned by this frame,
  // which waits for it.
  auto r = co_await guard(limited, [&] { conn->close(); },
                          std::visit(
                              [&](auto& ws) {
                                configure(*ws, headers);
                                return upgrade(*ws, *url, refusedStatus);
                              },
                              conn->ws_));
  if (!r) {
    conn->close();
    co_return std::unexpected(r.error());
  }
  co_return conn;
}

// Only one read may be pending at a time: the stream allows no second one, and both would share
// buf_.
awaitable<Result<std::string>> WsConn::read(const Ctx& ctx, TimePoint deadline) {
  const Ctx bounded = ctx.until(deadline);
  // async_read appends, so without this the previous message would stand in front of the new one.
  buf_.clear();
  auto op = std::visit([&](auto& ws) { return readMessage(*ws, buf_); }, ws_);
  co_return co_await guardIo(bounded, [this] { close(); }, std::move(op));
}

// The text is not copied here: the caller's bytes must stay in place until the write completes.
awaitable<Result<void>> WsConn::write(const Ctx& ctx, std::string_view text, TimePoint deadline) {
  const Ctx bounded = ctx.until(deadline);
  auto op = std::visit([&](auto& ws) { return writeMessage(*ws, text); }, ws_);
  co_return co_await guardIo(bounded, [this] { close(); }, std::move(op));
}

awaitable<Result<void>> WsConn::ping(const Ctx& ctx, std::string_view payload, TimePoint deadline) {
  const Ctx bounded = ctx.until(deadline);
  websocket::ping_data data;
  // A longer payload is cut, not refused: of 200 bytes the first 125 go out. Without the limit,
  // assign() would throw.
  data.assign(payload.data(), std::min(payload.size(), data.max_size()));
  auto op = std::visit([&](auto& ws) { return pingOnce(*ws, data); }, ws_);
  co_return co_await guardIo(bounded, [this] { close(); }, std::move(op));
}

void WsConn::onControl(std::function<void(Control, std::string_view)> fn) {
  std::visit(
      [&](auto& ws) {
        if (!fn) {
          // Called without an argument, this removes the callback set before.
          ws->control_callback();
          return;
        }
        // The stream keeps this lambda, so fn moves into it. It runs inside the pending read, and
        // the payload view holds only for the duration of the call.
        ws->control_callback([fn = std::move(fn)](websocket::frame_type kind, beast::string_view payload) {
          const Control c = kind == websocket::frame_type::ping   ? Control::ping
                            : kind == websocket::frame_type::pong ? Control::pong
                                                                  : Control::close;
          fn(c, std::string_view(payload.data(), payload.size()));
        });
      },
      ws_);
}

// Drops the TCP socket directly, with no WebSocket close frame and no TLS shutdown, so there is
// nothing to wait for.
void WsConn::close() {
  std::visit(
      [](auto& ws) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
      },
      ws_);
}

// Tells whether the local socket is open, not whether the peer still answers: one that vanished
// silently leaves this true.
bool WsConn::isOpen() {
  return std::visit([](auto& ws) { return beast::get_lowest_layer(*ws).socket().is_open(); }, ws_);
}

}  // namespace hl::net
