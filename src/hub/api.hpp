#pragma once
// The hub's HTTP queries: replay of a topic's stored envelopes, the route list, the
// open orders of an order topic and the history of one order. Nothing is retried.

#include <optional>
#include <string>
#include <vector>

#include "hub/wire.hpp"
#include "net/http.hpp"

namespace hl::hub {

inline constexpr size_t kMaxLine = 65536;

// The HTTP base of the hub's WebSocket URL: ws becomes http, wss https, the path and
// query go. Empty when the URL does not parse.
std::string corvaneHTTPBase(const std::string& wsURL);

// Envelopes of a newline-delimited body, in order; blank and undecodable lines are
// skipped. A line longer than kMaxLine ends the read with an error beside what was read.
struct EnvelopeLines {
  std::vector<Envelope> envelopes;
  std::optional<Error> error;
};
EnvelopeLines readEnvelopeLines(std::string_view body);

awaitable<Result<std::vector<Envelope>>> replayTopic(net::HttpClient& http, const Ctx& ctx, const std::string& wsURL,
                                                     const std::string& apiKey, const std::string& topic,
                                                     int64_t limit);
awaitable<Result<std::vector<RouteConfig>>> fetchRoutes(net::HttpClient& http, const Ctx& ctx,
                                                        const std::string& wsURL, const std::string& apiKey);
awaitable<Result<std::vector<std::string>>> fetchOpenOrderIDs(net::HttpClient& http, const Ctx& ctx,
                                                              const std::string& wsURL, const std::string& apiKey,
                                                              const std::string& baseTopic);
awaitable<Result<std::vector<Envelope>>> fetchOrderHistory(net::HttpClient& http, const Ctx& ctx,
                                                           const std::string& wsURL, const std::string& apiKey,
                                                           const std::string& orderID);

}  // namespace hl::hub
