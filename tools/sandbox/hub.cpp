/*
 * Runs an in-process message hub that speaks a topic protocol over WebSocket and a small HTTP API,
 * with switches that script refusals, errors and stalls. An upgrade request passes the checks
 * first, then gets a session coroutine that acknowledges it and reads its commands. Published
 * envelopes are recorded, kept if durable, and fanned out to matching subscriptions; the HTTP side
 * answers replay and open-order questions from the kept ones. Sessions and waiting callers share
 * one timer that serves as a condition variable: a change wakes them and they look at the state
 * again.
 */
#include "hub.hpp"

#include <boost/beast/websocket.hpp>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace sandbox {
using hl::kUseTuple;
using namespace boost::asio::experimental::awaitable_operators;
namespace hub = hl::hub;
namespace json = hl::json;

namespace {

// Body stays raw JSON because its shape depends on Cmd; only a "pub" decodes it further, as an
// envelope.
struct Frame {
  std::string Cmd;
  std::string Topic;
  hl::RawJson Body;
};
// One shape serves all the POST endpoints: /replay reads Topic, Limit and Direction, /orders/open
// only Topic, /orders/replay only OrderID.
struct ReplayRequest {
  std::string Topic;
  int64_t Limit = 0;
  std::string Direction;
  std::string OrderID;
};

}  // namespace
}  // namespace sandbox

template <>
struct hl::Record<sandbox::Frame> {
  using T = sandbox::Frame;
  static constexpr auto fields = std::make_tuple(field("cmd", &T::Cmd), field("topic", &T::Topic), field("body", &T::Body));
};
template <>
struct hl::Record<sandbox::ReplayRequest> {
  using T = sandbox::ReplayRequest;
  static constexpr auto fields = std::make_tuple(field("topic", &T::Topic), field("limit", &T::Limit),
                                                 field("direction", &T::Direction), field("order_id", &T::OrderID));
};

namespace sandbox {

// The callbacks capture this, so the hub must stay at its address while the server can call them.
// The timer's expiry is the maximum time point, so waits on it end by cancellation, not by time.
Hub::Hub(const asio::any_io_executor& ex, asio::ssl::context* tls, unsigned short port)
    : server_(
          ex, [this](const Request& r) { return handleHttp(r); }, [this](const Request& r) { return checkUpgrade(r); },
          [this](std::shared_ptr<WsPeer> p, Request r) { return session(std::move(p), std::move(r)); }, tls, port),
      changed_(ex, hl::TimePoint::max()) {}

std::string Hub::wsURL() const {
  return std::string(server_.port() ? "" : "") + "ws://127.0.0.1:" + std::to_string(port()) + "/ws";
}

// With no key set every request passes; otherwise the header must equal "Bearer " plus the key
// exactly.
bool Hub::authorized(const Request& req) const {
  return apiKey_.empty() || req[http::field::authorization] == "Bearer " + apiKey_;
}

// Returns the HTTP status to refuse with, or 0 when no check objects. Headers are recorded first,
// so refused attempts show in connects too.
int Hub::checkUpgrade(const Request& req) {
  std::map<std::string, std::string> headers;
  for (const auto& h : req) headers[std::string(h.name_string())] = std::string(h.value());
  connects.push_back(std::move(headers));
  notify();
  // Scripted refusals come before the key check, so an unauthorized attempt uses one up as well.
  if (refuseCount_ > 0) {
    --refuseCount_;
    return refuseStatus_;
  }
  if (!authorized(req)) return 401;
  if (refuseDuplicateNames) {
    const std::string name(req["X-Service-Name"]);
    // Only a peer that is still open blocks the name, so a client can reconnect before its old
    // session has left the list. Unnamed clients never conflict.
    for (const auto& s : sessions_)
      if (!name.empty() && s->name == name && s->peer->open()) return 409;
  }
  return 0;
}

awaitable<void> Hub::session(std::shared_ptr<WsPeer> peer, Request req) {
  auto s = std::make_shared<Session>(Session{peer, {}, std::string(req["X-Service-Name"]), opened_++});
  // There is no co_await between joining the list and sending the ack, so code on the same thread
  // cannot inject a message ahead of it.
  sessions_.push_back(s);
  hub::Envelope ack;
  ack.ID = hub::newID();
  ack.Type = ackType_;
  ack.Version = "1.1";
  ack.TS = hl::clock().wallNs();
  ack.Source = "hub";
  ack.Topic = "control";
  std::string cid = "c" + std::to_string(nextCid_++);
  // A scripted id replaces the generated one, but the counter has already moved: with nextCid_ at
  // 5, a scripted session is followed by "c6".
  if (!ackCids.empty()) {
    cid = std::move(ackCids.front());
    ackCids.pop_front();
  }
  ack.Ack = hub::AckMeta{"", "ok", std::move(cid)};
  peer->send(json::encode(ack).value());
  for (;;) {
    while (stalled_ && peer->open()) co_await changed_.async_wait(kUseTuple);
    auto msg = co_await peer->read();
    if (!msg) break;
    // Recorded before decoding, so malformed frames count for waitFrames too.
    frames.push_back(*msg);
    notify();
    Frame f;
    if (!json::decode(*msg, f)) continue;
    if (f.Cmd == "sub") {
      s->subs.push_back(f.Topic);
    } else if (f.Cmd == "pub") {
      hub::Envelope env;
      if (!json::decode(f.Body.text, env)) continue;
      // Stored and recorded before delivery, so a subscriber reacting to the message finds it in a
      // replay. A publisher subscribed to the topic gets its own message back.
      if (env.Durable) store(env);
      published.push_back(env);
      inject(env);
      notify();
    }
  }
  std::erase(sessions_, s);
}

void Hub::store(hub::Envelope env) {
  // TTL is in seconds and the expiry in wall-clock nanoseconds; 0 means the envelope never
  // expires. It must be computed before env is moved from.
  int64_t expiry = env.TTL > 0 ? hl::clock().wallNs() + env.TTL * 1'000'000'000 : 0;
  stored_.emplace_back(std::move(env), expiry);
}

std::vector<hub::Envelope> Hub::storedOn(const std::string& topic) {
  int64_t now = hl::clock().wallNs();
  // Drops expired envelopes of every topic, not just the one asked for.
  std::erase_if(stored_, [&](const auto& e) { return e.second != 0 && e.second <= now; });
  std::vector<hub::Envelope> out;
  for (const auto& [env, exp] : stored_)
    if (env.Topic == topic) out.push_back(env);
  return out;
}

size_t Hub::inject(const hub::Envelope& env, uint64_t since) {
  return injectRaw(env.Topic, json::encode(env).value(), since);
}

// since limits only the count, not the delivery: with sessions 3 and 4 both subscribed and since
// at 4, both get the text and the result is 1.
size_t Hub::injectRaw(const std::string& topic, std::string text, uint64_t since) {
  size_t reached = 0;
  for (auto& s : sessions_) {
    for (const auto& sub : s->subs) {
      if (hub::topicMatches(sub, topic)) {
        s->peer->send(text);
        reached += s->number >= since;
        // Overlapping or repeated subscriptions still give a session one copy.
        break;
      }
    }
  }
  return reached;
}

// Goes to every session whatever its subscriptions. The payload is inserted as raw JSON, so it
// must be valid.
void Hub::sendControlError(std::string payloadJson) {
  hub::Envelope e;
  e.ID = hub::newID();
  e.Type = "control.error";
  e.Version = "1.1";
  e.TS = hl::clock().wallNs();
  e.Source = "hub";
  e.Topic = "control";
  e.Payload.text = std::move(payloadJson);
  for (auto& s : sessions_) s->peer->send(json::encode(e).value());
}

// Only closes the peers; each session removes itself once its read ends, so sessions() can lag
// behind.
void Hub::dropConnections() {
  for (auto& s : sessions_) s->peer->close();
}

size_t Hub::sessions() const { return sessions_.size(); }

Response Hub::handleHttp(const Request& req) {
  std::string path(req.target());
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  HttpSeen seen{std::string(req.method_string()), path, req.body(), {}};
  for (const auto& h : req) seen.headers[std::string(h.name_string())] = std::string(h.value());
  httpRequests.push_back(std::move(seen));
  if (!authorized(req)) return textResponse(req, http::status::unauthorized, "  unauthorized\n", "text/plain");
  // A scripted answer wins over the built-in paths for any method and is given before the body is
  // parsed, but the key is still required.
  if (auto it = scripted_.find(path); it != scripted_.end()) {
    auto res = textResponse(req, static_cast<http::status>(it->second.status), it->second.body);
    if (!it->second.location.empty()) res.set(http::field::location, it->second.location);
    return res;
  }
  ReplayRequest body;
  if (req.method() == http::verb::post && !json::decode(req.body(), body))
    return textResponse(req, http::status::bad_request, "bad body\n", "text/plain");

  if (path == "/routes" && req.method() == http::verb::get) {
    if (failRoutes > 0) {
      --failRoutes;
      return textResponse(req, http::status::service_unavailable, "busy\n", "text/plain");
    }
    auto res = textResponse(req, static_cast<http::status>(routesStatus_), routesJson_);
    if (hangRoutes) res.set(kHangHeader, "1");
    return res;
  }
  if (path == "/replay" && req.method() == http::verb::post) {
    auto envs = storedOn(body.Topic);
    // Reversed before the cut, so the limit keeps the newest: of 1, 2, 3 with limit 2, "desc"
    // gives 3, 2 and otherwise 1, 2. A limit of 0 or less returns all.
    if (body.Direction == "desc") std::reverse(envs.begin(), envs.end());
    if (body.Limit > 0 && envs.size() > static_cast<size_t>(body.Limit)) envs.resize(static_cast<size_t>(body.Limit));
    std::string out;
    for (const auto& e : envs) out += json::encode(e).value() + "\n";
    return textResponse(req, http::status::ok, out, "application/x-ndjson");
  }
  if (path == "/orders/open" && req.method() == http::verb::post) {
    std::vector<std::string> ids;
    if (auto it = openOrders_.find(body.Topic); it != openOrders_.end()) {
      ids = it->second;
    } else {
      // An order is open while its latest stored report is not a final one. An exception
      // ends it only when its placement failed: a refused cancel or amendment leaves it.
      std::map<std::string, std::string> last;
      // Keeps the ids in order of first report, since the map sorts them by id.
      std::vector<std::string> order;
      for (const auto& [env, exp] : stored_) {
        // The added dot keeps sibling topics out: "a.b" takes "a.b.c" but not "a.bc".
        if (!env.Topic.starts_with(body.Topic + ".")) continue;
        hub::OrderPayload p;
        if (!json::decode(env.Payload.text, p)) continue;
        if (!last.contains(p.OrderID)) order.push_back(p.OrderID);
        auto action = p.Meta.find("action");
        // A report whose action is missing or not a string counts as a placement.
        const bool placement = action == p.Meta.end() || !action->second.str() || *action->second.str() == "place";
        if (p.Status != "exception" || placement) last[p.OrderID] = p.Status;
      }
      for (const auto& id : order) {
        const auto& st = last[id];
        if (st != "filled" && st != "cancelled" && st != "exception") ids.push_back(id);
      }
    }
    return textResponse(req, http::status::ok, json::encode(ids).value());
  }
  if (path == "/orders/replay" && req.method() == http::verb::post) {
    std::string out;
    for (const auto& [env, exp] : stored_) {
      hub::OrderPayload p;
      if (json::decode(env.Payload.text, p) && p.OrderID == body.OrderID) out += json::encode(env).value() + "\n";
    }
    return textResponse(req, http::status::ok, out, "application/x-ndjson");
  }
  return textResponse(req, http::status::not_found, "not found\n", "text/plain");
}

// Envelopes already published from index from onward count too. Each is tested once, and the scan
// precedes the deadline check, so a zero limit still looks once.
awaitable<std::optional<hub::Envelope>> Hub::waitPublished(std::function<bool(const hub::Envelope&)> pred,
                                                           std::chrono::milliseconds limit, size_t from) {
  auto end = hl::SteadyClock::now() + limit;
  for (;;) {
    for (size_t i = from; i < published.size(); ++i)
      if (pred(published[i])) co_return published[i];
    from = published.size();
    if (hl::SteadyClock::now() >= end) co_return std::nullopt;
    asio::steady_timer t(changed_.get_executor(), end);
    // Whichever wait ends first cancels the other. A wake-up may concern some other change, so the
    // loop checks again.
    co_await (changed_.async_wait(kUseTuple) || t.async_wait(kUseTuple));
  }
}

// n is the total number of frames held, not the number of new ones.
awaitable<bool> Hub::waitFrames(size_t n, std::chrono::milliseconds limit) {
  auto end = hl::SteadyClock::now() + limit;
  while (frames.size() < n) {
    if (hl::SteadyClock::now() >= end) co_return false;
    asio::steady_timer t(changed_.get_executor(), end);
    co_await (changed_.async_wait(kUseTuple) || t.async_wait(kUseTuple));
  }
  co_return true;
}

}  // namespace sandbox
