/*
 * Dials the stream that a client then speaks its protocol over. dialStream picks the first hop
 * (the proxy or the target), looks up its name, connects, asks a proxy for a tunnel and, for a
 * secure target, runs the TLS handshake on top. Both network phases run under guard with a closure
 * that closes the socket, so a stop or a deadline can end them. The TLS context and the
 * replaceable lookup function are function-local statics, shared by the whole process.
 */
#include "net/transport.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/format.hpp"
#include "net/proxy.hpp"

namespace hl::net {
namespace http = beast::http;

ssl::context& tlsContext() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    return c;
  }();
  return ctx;
}

Result<void> trustCertificate(std::string_view pem) {
  boost::system::error_code ec;
  tlsContext().add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec) return fail("tls: add CA: " + ec.message());
  return {};
}

TcpStream& lowest(AnyStream& s) {
  // Both alternatives must hold a live pointer, as it is dereferenced unchecked; the result refers
  // into the stream and lives only as long as it does.
  return std::visit([](auto& p) -> TcpStream& { return beast::get_lowest_layer(*p); }, s);
}

void closeStream(AnyStream& s) {
  boost::system::error_code ignored;
  lowest(s).socket().close(ignored);
}

namespace {

// Base64 by hand: three bytes become four characters, and a rest of one or two bytes is padded
// with '='. So "a:b" gives "YTpi" and "a:" gives "YTo=". The uint8_t casts keep bytes above 127
// from being sign-extended into their neighbours' bits.
std::string basicAuth(const std::string& userinfo) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < userinfo.size(); i += 3) {
    uint32_t n = uint8_t(userinfo[i]) << 16 | uint8_t(userinfo[i + 1]) << 8 | uint8_t(userinfo[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kB64[(n >> k) & 63];
  }
  if (i + 1 == userinfo.size()) {
    uint32_t n = uint8_t(userinfo[i]) << 16;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == userinfo.size()) {
    uint32_t n = uint8_t(userinfo[i]) << 16 | uint8_t(userinfo[i + 1]) << 8;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return "Basic " + out;
}

// Asks the proxy for a tunnel to the target.
awaitable<Result<void>> tunnel(TcpStream& s, const Url& proxy, const Url& target) {
  http::request<http::empty_body> req(http::verb::connect, target.hostPort(), 11);
  req.set(http::field::host, target.hostPort());
  if (!proxy.userinfo.empty()) req.set(http::field::proxy_authorization, basicAuth(proxy.userinfo));
  auto [wec, wn] = co_await http::async_write(s, req, kUseTuple);
  if (wec) co_return fail("proxyconnect tcp: " + wec.message());
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  auto [rec, rn] = co_await http::async_read_header(s, buf, parser, kUseTuple);
  if (rec) co_return fail("proxyconnect tcp: " + rec.message());
  if (parser.get().result_int() != 200)
    co_return fail(format("proxyconnect tcp: proxy refused CONNECT: %d", parser.get().result_int()));
  co_return Result<void>{};
}

LookupFn& lookupFn() {
  static LookupFn fn;
  return fn;
}

// A name lookup that the stop signal or a deadline can walk away from: getaddrinfo
// cannot be interrupted, so the lookup runs on with the state it needs and its answer
// is dropped when nobody waits for it any more.
struct PendingLookup {
  explicit PendingLookup(const asio::any_io_executor& ex) : resolver(ex), done(ex, TimePoint::max()) {}
  tcp::resolver resolver;
  asio::steady_timer done;
  std::optional<std::pair<boost::system::error_code, tcp::resolver::results_type>> answer;
};

awaitable<std::pair<boost::system::error_code, tcp::resolver::results_type>> lookup(const std::string& host,
                                                                                    const std::string& port) {
  auto l = std::make_shared<PendingLookup>(co_await asio::this_coro::executor);
  // The completion holds the state by shared_ptr, so a late answer still finds it after the
  // waiting coroutine has gone. The answer is stored before the cancel, because the woken waiter
  // looks at it to tell a result from being given up.
  auto deliver = [l](boost::system::error_code ec, tcp::resolver::results_type r) {
    l->answer.emplace(ec, std::move(r));
    l->done.cancel();
  };
  if (lookupFn()) {
    lookupFn()(host, port, deliver);
  } else {
    l->resolver.async_resolve(host, port, deliver);
  }
  // An answer delivered before the wait begins skips it; a cancel with nobody waiting would
  // otherwise be lost, and the timer never expires by itself.
  while (!l->answer) {
    co_await l->done.async_wait(kUseTuple);
    // Woken without an answer: the caller gave up (stop signal or deadline).
    if (!l->answer) co_return std::pair{boost::system::error_code(asio::error::operation_aborted), tcp::resolver::results_type()};
  }
  co_return std::move(*l->answer);
}

}  // namespace

void setLookupForTests(LookupFn fn) { lookupFn() = std::move(fn); }

awaitable<Result<AnyStream>> dialStream(const Ctx& ctx, const Url& target) {
  auto ex = co_await asio::this_coro::executor;
  if (target.host.empty()) co_return fail("no Host in request URL");
  auto proxy = proxyFor(target);
  // With a proxy, the lookup and the connect go to the hop, but SNI and the host-name check
  // further down still use the target.
  const Url& hop = proxy ? *proxy : target;

  auto tcpStream = std::make_unique<TcpStream>(ex);
  auto connect = [&]() -> awaitable<Result<void>> {
    auto [ec, results] = co_await lookup(hop.host, hop.effectivePort());
    if (ec) co_return fail(format("dial tcp %s: lookup %s: %s", hop.hostPort(), hop.host, ec.message()));
    auto [cec, ep] = co_await tcpStream->async_connect(results, kUseTuple);
    if (cec) co_return fail(format("dial tcp %s: connect: %s", hop.hostPort(), cec.message()));
    tcpStream->socket().set_option(tcp::no_delay(true));
    // Plain targets go through a CONNECT tunnel too, so the stream handed back leads to the target
    // with or without a proxy.
    if (proxy) co_return co_await tunnel(*tcpStream, *proxy, target);
    co_return Result<void>{};
  };
  auto abortConnect = [&] {
    boost::system::error_code ignored;
    tcpStream->socket().close(ignored);
  };
  if (auto r = co_await guard(ctx, abortConnect, connect()); !r) co_return std::unexpected(r.error());
  if (!target.secure()) co_return AnyStream(std::move(tcpStream));

  // The socket moves into the TLS stream here; abortConnect would no longer reach it, hence a
  // second closure for the handshake.
  auto tls = std::make_unique<TlsStream>(std::move(*tcpStream), tlsContext());
  // SNI carries names only, never address literals.
  boost::system::error_code addrEc;
  asio::ip::make_address(target.host, addrEc);
  // A parse error means that the host is a name, so the error is the case that sets SNI.
  if (addrEc && !SSL_set_tlsext_host_name(tls->native_handle(), target.host.c_str()))
    co_return fail("tls: cannot set server name");
  tls->set_verify_mode(ssl::verify_peer);
  // Set before the handshake, which is when the certificate is checked; without it a valid
  // certificate for another host would pass.
  tls->set_verify_callback(ssl::host_name_verification(target.host));
  auto handshake = [&]() -> awaitable<Result<void>> {
    auto [ec] = co_await tls->async_handshake(ssl::stream_base::client, kUseTuple);
    if (ec) co_return fail("tls: " + ec.message());
    co_return Result<void>{};
  };
  auto abortTls = [&] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*tls).socket().close(ignored);
  };
  if (auto r = co_await guard(ctx, abortTls, handshake()); !r) co_return std::unexpected(r.error());
  co_return AnyStream(std::move(tls));
}

}  // namespace hl::net
