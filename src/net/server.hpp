#pragma once
// A small plain-HTTP server on the service's own event loop, for an operator's tools
// (metrics, health checks). Answers are made synchronously by the handler, so a
// request sees one consistent moment of the service. Every connection reads its
// request's head within a size limit and a deadline, and the number of connections
// is capped: a slow, idle or oversized client is cut off, never waited for. At the cap
// the oldest connection still waiting for a whole request head makes room, so idle or
// slow clients cannot lock a health check out.

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "net/transport.hpp"

namespace hl::net {

struct Reply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// A listening address "HOST:PORT" (an IP address, IPv6 in brackets; port 0 picks one).
Result<tcp::endpoint> parseListenAddress(std::string_view text);

class HttpServer {
 public:
  using Handler = std::function<Reply(std::string_view method, std::string_view path)>;

  // Bound and listening, or why not.
  static Result<std::unique_ptr<HttpServer>> listen(const asio::any_io_executor& ex, const tcp::endpoint& at,
                                                    Handler handler);
  ~HttpServer();

  tcp::endpoint local() const;
  // Accepts and serves until the stop signal; then every connection is closed.
  awaitable<void> run(StopSignal& stop);

  // A request's head (request line and headers) may be this long and take this long to
  // come, the first counted from the connection or the previous answer; an answer may
  // take writeLimit to go out.
  // A new connection must send its first bytes within firstBytesLimit.
  size_t headLimit = 8 * 1024;
  Nanos firstBytesLimit = std::chrono::seconds(2);
  Nanos readLimit = std::chrono::seconds(10);
  Nanos writeLimit = std::chrono::seconds(10);
  size_t maxClients = 16;

 private:
  HttpServer(tcp::acceptor acceptor, Handler handler);
  struct Conn {
    beast::tcp_stream* stream = nullptr;
    bool waitingHead = true;  // no whole request head yet (or since the last answer)
    bool evicted = false;
  };
  awaitable<void> serve(StopSignal& stop, tcp::socket socket);
  // Closes the oldest connection still waiting for a request head; false when none is.
  bool evictOneWaiting();

  tcp::acceptor acceptor_;
  Handler handler_;
  std::list<std::shared_ptr<Conn>> conns_;  // oldest first; what the cap counts
  size_t clients_ = 0;                      // serving coroutines, which hold this server
  asio::steady_timer idle_;  // cancelled when the last connection ends
};

}  // namespace hl::net
