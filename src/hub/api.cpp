/*
 * Asks the hub over HTTP for stored envelopes, routes and open order ids, and turns the replies
 * into typed results. Each query derives its base from the WebSocket URL, sends the API key
 * headers and makes one request under the caller's ctx. Replies that carry envelopes go through
 * lines() and readEnvelopeLines(), which take one envelope per line; the others decode the whole
 * body as one JSON value. Failures come back as the error of the Result.
 */
#include "hub/api.hpp"

#include "core/format.hpp"
#include "core/json.hpp"

namespace hl::hub {
namespace {

net::Headers postHeaders(const std::string& apiKey) {
  net::Headers h{{"Content-Type", "application/json"}};
  for (auto& a : APIKeyHeader(apiKey)) h.push_back(std::move(a));
  return h;
}

// The body of a POST: a JSON object with its keys in sorted order.
std::string body(JsonObject fields) {
  std::string out;
  json::write(out, fields);
  return out;
}

// A failed request passes straight through as its own error, so callers need to check only the
// status of a reply that did arrive. When the read stops early, the envelopes gathered before that
// point are discarded and only the error is returned.
awaitable<Result<std::vector<Envelope>>> lines(Result<net::HttpResponse> res) {
  if (!res) co_return std::unexpected(res.error());
  auto read = readEnvelopeLines(res->body);
  if (read.error) co_return std::unexpected(*read.error);
  co_return std::move(read.envelopes);
}

}  // namespace

std::string corvaneHTTPBase(const std::string& wsURL) {
  auto u = net::parseUrl(wsURL);
  if (!u) return {};
  if (u->scheme == "ws") u->scheme = "http";
  else if (u->scheme == "wss") u->scheme = "https";
  u->path.clear();
  u->query.clear();
  return u->str();
}

EnvelopeLines readEnvelopeLines(std::string_view body) {
  EnvelopeLines out;
  while (!body.empty()) {
    auto nl = body.find('\n');
    // The newline is counted so that the whole line can be cut off below; a last line without one
    // runs to the end of the body. With a limit of 65536, a line of 65535 bytes plus its newline
    // passes, and one byte more ends the read.
    size_t lineLen = nl == std::string_view::npos ? body.size() : nl + 1;
    if (lineLen > kMaxLine) {
      out.error = Error("read line: token too long");
      return out;
    }
    std::string_view line = body.substr(0, nl == std::string_view::npos ? body.size() : nl);
    // line still points into the caller's buffer, so shortening body does not disturb it.
    body.remove_prefix(lineLen);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trimSpace(line);
    if (line.empty()) continue;
    Envelope env;
    if (json::decode(line, env)) out.envelopes.push_back(std::move(env));
  }
  return out;
}

awaitable<Result<std::vector<Envelope>>> replayTopic(net::HttpClient& http, const Ctx& ctx, const std::string& wsURL,
                                                     const std::string& apiKey, const std::string& topic,
                                                     int64_t limit) {
  // GCC 12 cannot keep a braced list of literals alive across a co_await: build it first.
  JsonObject fields;
  fields["direction"] = JsonValue(std::string("desc"));
  fields["limit"] = JsonValue(limit);
  fields["topic"] = JsonValue(topic);
  auto res = co_await http.post(ctx, corvaneHTTPBase(wsURL) + "/replay", postHeaders(apiKey), body(std::move(fields)));
  // A request that failed has no status to judge; it falls through to lines(), which returns its
  // error.
  if (res && res->status != 200) co_return fail(format("replay %s: status %d", topic, res->status));
  co_return co_await lines(std::move(res));
}

awaitable<Result<std::vector<RouteConfig>>> fetchRoutes(net::HttpClient& http, const Ctx& ctx,
                                                        const std::string& wsURL, const std::string& apiKey) {
  auto res = co_await http.get(ctx, corvaneHTTPBase(wsURL) + "/routes", APIKeyHeader(apiKey));
  if (!res) co_return std::unexpected(res.error());
  // The status is not looked at: the body is what counts.
  std::vector<RouteConfig> routes;
  if (auto r = json::decode(res->body, routes, false); !r) co_return std::unexpected(r.error());
  co_return routes;
}

awaitable<Result<std::vector<std::string>>> fetchOpenOrderIDs(net::HttpClient& http, const Ctx& ctx,
                                                              const std::string& wsURL, const std::string& apiKey,
                                                              const std::string& baseTopic) {
  JsonObject fields;
  fields["topic"] = JsonValue(baseTopic);
  auto res = co_await http.post(ctx, corvaneHTTPBase(wsURL) + "/orders/open", postHeaders(apiKey), body(std::move(fields)));
  if (!res) co_return std::unexpected(res.error());
  if (res->status != 200)
    co_return fail(format("orders/open %s: status %d: %s", baseTopic, res->status, trimSpace(res->body)));
  std::vector<std::string> ids;
  // One list is all or nothing: a body that does not decode fails the query, unlike a bad line in
  // an envelope reply.
  if (auto r = json::decode(res->body, ids, false); !r) co_return std::unexpected(r.error());
  co_return ids;
}

awaitable<Result<std::vector<Envelope>>> fetchOrderHistory(net::HttpClient& http, const Ctx& ctx,
                                                           const std::string& wsURL, const std::string& apiKey,
                                                           const std::string& orderID) {
  JsonObject fields;
  fields["order_id"] = JsonValue(orderID);
  auto res = co_await http.post(ctx, corvaneHTTPBase(wsURL) + "/orders/replay", postHeaders(apiKey), body(std::move(fields)));
  if (res && res->status != 200)
    co_return fail(format("orders/replay %s: status %d: %s", orderID, res->status, trimSpace(res->body)));
  co_return co_await lines(std::move(res));
}

}  // namespace hl::hub
