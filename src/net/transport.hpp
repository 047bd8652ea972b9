#pragma once
// The pieces both clients share: the TLS context, the socket guard that makes a
// context's stop or deadline end an operation at once, and the dial of a plain or TLS
// stream (through an HTTP proxy's CONNECT tunnel when the environment names one).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <variant>

#include "core/stop.hpp"
#include "net/url.hpp"

namespace hl::net {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using AnyStream = std::variant<std::unique_ptr<TcpStream>, std::unique_ptr<TlsStream>>;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The client TLS context: the system's CA store, peers always verified.
ssl::context& tlsContext();
// Adds a CA certificate (PEM) to what the client trusts; for tests with their own CA.
Result<void> trustCertificate(std::string_view pem);

TcpStream& lowest(AnyStream& s);
void closeStream(AnyStream& s);

// Runs op; when ctx stops or its deadline passes first, calls abort (which closes the
// socket the op is using, so it ends at once) and yields the context's error.
template <class T, class Abort>
awaitable<Result<T>> guard(const Ctx& ctx, Abort abort, awaitable<Result<T>> op) {
  if (auto e = ctx.done()) co_return std::unexpected(*e);
  asio::steady_timer timer(co_await asio::this_coro::executor, ctx.deadline);
  auto watchdog = [&]() -> awaitable<bool> {
    auto r = co_await (ctx.stop->wait() || timer.async_wait(kUseTuple));
    bool fired = ctx.stop->stopped() || (ctx.hasDeadline() && SteadyClock::now() >= ctx.deadline);
    if (fired) abort();  // otherwise the op finished first and this wait was cancelled
    co_return r.index() == 1 && !ctx.stop->stopped();
  };
  auto r = co_await (std::move(op) || watchdog());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(Error(std::string(std::get<1>(r) ? kDeadlineExceeded : kCanceled)));
}

// Connects to the target's host and port and, for https and wss, completes the TLS
// handshake with SNI and host-name verification.
awaitable<Result<AnyStream>> dialStream(const Ctx& ctx, const Url& target);

}  // namespace hl::net
