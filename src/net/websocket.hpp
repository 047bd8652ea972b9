#pragma once
// The one WebSocket client of both links: ws and wss, extra request headers, proxy from
// the environment, a 45-second limit on the opening handshake, no compression; whole
// text messages read and written under deadlines; close from any coroutine.

#include <boost/beast/websocket.hpp>

#include <functional>

#include "net/transport.hpp"

namespace hl::net {

inline constexpr auto kHandshakeLimit = std::chrono::seconds(45);

class WsConn {
 public:
  // refusedStatus receives the HTTP status when the peer answered the upgrade with
  // something other than 101, and 0 otherwise.
  static awaitable<Result<std::unique_ptr<WsConn>>> dial(const Ctx& ctx, const std::string& url,
                                                         const Headers& headers, int* refusedStatus = nullptr);

  // One whole message; the deadline (if any) bounds this read only.
  awaitable<Result<std::string>> read(const Ctx& ctx, TimePoint deadline = TimePoint::max());
  awaitable<Result<void>> write(const Ctx& ctx, std::string_view text, TimePoint deadline = TimePoint::max());
  // A protocol ping carrying payload (at most 125 bytes); the pong (like any control
  // frame) is seen by a pending read.
  awaitable<Result<void>> ping(const Ctx& ctx, std::string_view payload = {}, TimePoint deadline = TimePoint::max());
  enum class Control { ping, pong, close };
  // Called for each control frame a read meets, with its payload; empty to stop.
  void onControl(std::function<void(Control, std::string_view)> fn);
  // Closes the socket: a pending read or write ends at once. Safe to call repeatedly.
  void close();
  bool isOpen();

  using Plain = beast::websocket::stream<TcpStream>;
  using Secure = beast::websocket::stream<TlsStream>;
  explicit WsConn(std::unique_ptr<Plain> ws) : ws_(std::move(ws)) {}
  explicit WsConn(std::unique_ptr<Secure> ws) : ws_(std::move(ws)) {}

 private:
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Secure>> ws_;
  beast::flat_buffer buf_;
};

}  // namespace hl::net
