#include "net/http.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/format.hpp"
#include "net/proxy.hpp"

namespace hl::net {
namespace http = beast::http;

namespace {

constexpr int kMaxRedirects = 10;
constexpr uint64_t kBodyLimit = 256ull << 20;
constexpr auto kIdleLimit = std::chrono::seconds(90);

std::string opName(const std::string& method) {
  std::string s = method;
  for (size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

// A pooled connection is only reused while nothing has arrived on it: an idle peer
// that closed (or sent anything at all) makes it unusable.
bool stillUsable(AnyStream& s) {
  auto& sock = lowest(s).socket();
  if (!sock.is_open()) return false;
  // MSG_DONTWAIT makes this one call non-blocking without touching the socket's mode.
  char b;
  ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

template <class Stream>
awaitable<Result<void>> roundTrip(Stream& s, beast::flat_buffer& buf, http::request<http::string_body>& req,
                                  http::response_parser<http::string_body>& parser, bool& wroteAll,
                                  size_t& received, RequestTrace* trace) {
  auto [wec, wn] = co_await http::async_write(s, req, kUseTuple);
  if (wec) co_return fail(wec.message());
  wroteAll = true;
  if (trace) trace->wrote = SteadyClock::now();
  auto [rec, rn] = co_await http::async_read(s, buf, parser, kUseTuple);
  received = rn;
  if (rec) co_return fail(rec == http::error::end_of_stream ? "EOF" : rec.message());
  co_return Result<void>{};
}

}  // namespace

struct HttpClient::Conn {
  AnyStream stream;
  beast::flat_buffer buf;
  TimePoint idleSince;
};

HttpClient::HttpClient(const asio::any_io_executor& ex) : ex_(ex) {}
HttpClient::~HttpClient() = default;

awaitable<Result<HttpResponse>> HttpClient::once(const Ctx& ctx, const std::string& method, const Url& url,
                                                 const Headers& headers, const std::string& body) {
  auto proxy = proxyFor(url);
  std::string key = url.scheme + "://" + url.hostPort() + (proxy ? " via " + proxy->hostPort() : "");

  http::request<http::string_body> req;
  req.method_string(method);
  // A plain request through a proxy names the whole URL.
  req.target(proxy && !url.secure() ? url.scheme + "://" + url.hostHeader() + url.target() : url.target());
  req.version(11);
  req.set(http::field::host, url.hostHeader());
  req.set(http::field::user_agent, "hyperliquid");
  for (const auto& h : headers) req.set(h.name, h.value);
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = body;
    req.prepare_payload();
  }

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn;
    auto& pool = idle_[key];
    while (!pool.empty() && !conn) {
      auto c = std::move(pool.back());
      pool.pop_back();
      if (SteadyClock::now() - c->idleSince < kIdleLimit && stillUsable(c->stream)) conn = std::move(c);
    }
    bool reused = conn != nullptr;
    if (!conn) {
      auto s = co_await dialStream(ctx, url);
      if (!s) co_return std::unexpected(s.error());
      ++dials_;
      conn = std::make_unique<Conn>(Conn{std::move(*s), {}, {}});
    }

    bool wroteAll = false;
    size_t received = 0;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto exchange = std::visit(
        [&](auto& s) { return roundTrip(*s, conn->buf, req, parser, wroteAll, received, ctx.trace); }, conn->stream);
    Conn* c = conn.get();
    auto r = co_await guardIo(ctx, [c] { closeStream(c->stream); }, std::move(exchange));
    if (!r) {
      closeStream(conn->stream);
      // A kept-alive connection that the peer dropped before answering is tried once
      // more on a fresh one; a request that may have been taken is never sent twice.
      bool safe = reused && received == 0 && (!wroteAll || method == "GET" || method == "HEAD") && !ctx.done();
      if (safe && attempt == 0) continue;
      Error e = r.error();
      e.outcomeUnknown = wroteAll;  // the peer has the whole request and may have acted on it
      co_return std::unexpected(std::move(e));
    }
    auto& res = parser.get();
    HttpResponse out{static_cast<int>(res.result_int()), std::move(res.body()),
                     std::string(res[http::field::location])};
    // Reused only when the answer ended where its length said and nothing followed it:
    // stray bytes would become the next request's answer.
    if (res.keep_alive() && req.keep_alive() && !parser.need_eof() && conn->buf.size() == 0) {
      conn->idleSince = SteadyClock::now();
      idle_[key].push_back(std::move(conn));
    } else {
      closeStream(conn->stream);
    }
    co_return out;
  }
}

awaitable<Result<HttpResponse>> HttpClient::request(const Ctx& ctx, std::string method, std::string url,
                                                    Headers headers, std::string body) {
  auto parsed = parseUrl(url);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    co_return fail(format("%s %q: unsupported protocol scheme %q", opName(method), parsed->redacted(), parsed->scheme));
  Url current = *parsed;
  for (int redirects = 0;; ++redirects) {
    auto r = co_await once(ctx, method, current, headers, body);
    if (!r) co_return std::unexpected(wrap(format("%s %q", opName(method), current.redacted()), r.error()));
    int s = r->status;
    if ((s != 301 && s != 302 && s != 303 && s != 307 && s != 308) || r->location.empty()) co_return r;
    if (redirects == kMaxRedirects)
      co_return fail(format("%s %q: stopped after %d redirects", opName(method), current.redacted(), kMaxRedirects));
    auto next = resolveReference(current, r->location);
    if (!next) co_return std::unexpected(wrap(format("%s %q", opName(method), current.redacted()), next.error()));
    // 301, 302 and 303 turn into a GET without a body; 307 and 308 repeat the request.
    if (s != 307 && s != 308 && method != "GET" && method != "HEAD") {
      method = "GET";
      body.clear();
      std::erase_if(headers, [](const Header& h) { return beast::iequals(h.name, "Content-Type"); });
    }
    // Credentials stay with the host they were meant for.
    if (next->host != current.host)
      std::erase_if(headers, [](const Header& h) { return beast::iequals(h.name, "Authorization"); });
    current = std::move(*next);
  }
}

}  // namespace hl::net
