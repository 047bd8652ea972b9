#pragma once
// A small HTTP and WebSocket server on loopback for the sandbox's fakes: plain or TLS,
// one handler for HTTP requests and one for accepted WebSocket sessions.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/stop.hpp"

namespace sandbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using hl::awaitable;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One accepted WebSocket peer. Sends are queued and written in order by the session.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void send(std::string text) = 0;
  virtual awaitable<std::optional<std::string>> read() = 0;
  virtual void close() = 0;
  virtual bool open() const = 0;
};

class Server {
 public:
  using HttpHandler = std::function<Response(const Request&)>;
  // Called before an upgrade is accepted: a status other than 0 refuses it.
  using UpgradeCheck = std::function<int(const Request&)>;
  using WsHandler = std::function<awaitable<void>(std::shared_ptr<WsPeer>, Request)>;

  Server(const asio::any_io_executor& ex, HttpHandler http, UpgradeCheck check, WsHandler ws,
         asio::ssl::context* tls = nullptr, unsigned short port = 0);
  unsigned short port() const { return port_; }
  void stop();

 private:
  awaitable<void> acceptLoop();
  template <class Stream>
  awaitable<void> serve(Stream stream);

  asio::ip::tcp::acceptor acceptor_;
  HttpHandler http_;
  UpgradeCheck check_;
  WsHandler ws_;
  asio::ssl::context* tls_;
  unsigned short port_ = 0;
};

// A handler's response carrying this header is never sent: the server holds the
// connection until the client closes it (a peer that hangs).
inline constexpr std::string_view kHangHeader = "X-Sandbox-Hang";
// ... is never sent either: the connection is reset (RST) instead, as by a peer that crashed.
inline constexpr std::string_view kResetHeader = "X-Sandbox-Reset";
// ... is sent after this many milliseconds (the header itself is left out).
inline constexpr std::string_view kDelayHeader = "X-Sandbox-Delay-Ms";

Response textResponse(const Request& req, http::status status, std::string body,
                      std::string contentType = "application/json");

}  // namespace sandbox
