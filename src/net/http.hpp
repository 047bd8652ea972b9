#pragma once
// The one HTTP client of the service: connections kept alive and reused per scheme,
// host and port; redirects followed (at most 10); proxies from the environment; no
// time-out of its own (the caller's context bounds every request).

#include <map>
#include <string>

#include "net/transport.hpp"

namespace hl::net {

struct HttpResponse {
  int status = 0;
  std::string body;
  std::string location;  // of a redirect
};

class HttpClient {
 public:
  explicit HttpClient(const asio::any_io_executor& ex);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  awaitable<Result<HttpResponse>> request(const Ctx& ctx, std::string method, std::string url, Headers headers,
                                          std::string body = {});
  awaitable<Result<HttpResponse>> get(const Ctx& ctx, std::string url, Headers headers = {}) {
    return request(ctx, "GET", std::move(url), std::move(headers));
  }
  awaitable<Result<HttpResponse>> post(const Ctx& ctx, std::string url, Headers headers, std::string body) {
    return request(ctx, "POST", std::move(url), std::move(headers), std::move(body));
  }

  const asio::any_io_executor& executor() const { return ex_; }
  // Connections opened so far; lets tests and benchmarks see reuse.
  size_t dials() const { return dials_; }

 private:
  struct Conn;
  awaitable<Result<HttpResponse>> once(const Ctx& ctx, const std::string& method, const Url& url,
                                       const Headers& headers, const std::string& body);

  asio::any_io_executor ex_;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
  size_t dials_ = 0;
};

}  // namespace hl::net
