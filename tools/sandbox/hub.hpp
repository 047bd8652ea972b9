#pragma once
// The sandbox hub: a local message bus on loopback that keeps the hub's promises to the
// service (connect headers, "control.ack" with a connection id, sub and pub frames,
// ".>" prefix matching, durable storage honouring ttl, the four HTTP queries with
// bearer-key checks), with hooks for tests.

#include <deque>
#include <map>
#include <set>

#include "hub/wire.hpp"
#include "server.hpp"

namespace sandbox {

class Hub {
 public:
  explicit Hub(const asio::any_io_executor& ex, asio::ssl::context* tls = nullptr, unsigned short port = 0);

  unsigned short port() const { return server_.port(); }
  std::string wsURL() const;

  // Every upgrade request's headers, in order of arrival.
  std::vector<std::map<std::string, std::string>> connects;
  // Every frame a client sent, as text, in order.
  std::vector<std::string> frames;
  // Every envelope published to the hub, in order.
  std::vector<hl::hub::Envelope> published;

  // Hooks.
  void setAPIKey(std::string key) { apiKey_ = std::move(key); }
  void refuseNextUpgrade(int status, int times = 1) {
    refuseStatus_ = status;
    refuseCount_ = times;
  }
  // While stalled the hub reads nothing more from its sessions.
  void stallReads(bool on) {
    stalled_ = on;
    notify();
  }
  void setAckType(std::string type) { ackType_ = std::move(type); }
  // The connection ids the next acks carry, in order, before the hub's own ("c1", ...).
  std::deque<std::string> ackCids;
  void setRoutes(std::string json, int status = 200) {
    routesJson_ = std::move(json);
    routesStatus_ = status;
  }
  // While set, GET /routes never answers (the connection stays open until the client goes).
  bool hangRoutes = false;
  // The next this many route lists are refused (503).
  int failRoutes = 0;
  // As the hub does in production: a second connection under a service name that is
  // connected already is refused (409).
  bool refuseDuplicateNames = false;
  void setOpenOrders(const std::string& topic, std::vector<std::string> ids) { openOrders_[topic] = std::move(ids); }
  // A scripted answer for one HTTP path, replacing the hub's own.
  struct Scripted {
    int status;
    std::string body;
    std::string location;
  };
  void script(const std::string& path, int status, std::string body, std::string location = {}) {
    scripted_[path] = {status, std::move(body), std::move(location)};
  }
  struct HttpSeen {
    std::string method, path, body;
    std::map<std::string, std::string> headers;
  };
  std::vector<HttpSeen> httpRequests;
  void store(hl::hub::Envelope env);  // as if it had been published durably
  // Delivers an envelope (or raw text) to every session subscribed to a matching topic.
  // Both say how many of the sessions it reached were opened as session `since` or later
  // (sessions are numbered from 0 as they open).
  size_t inject(const hl::hub::Envelope& env, uint64_t since = 0);
  size_t injectRaw(const std::string& topic, std::string text, uint64_t since = 0);
  uint64_t sessionsOpened() const { return opened_; }
  void sendControlError(std::string payloadJson);
  void dropConnections();
  size_t sessions() const;

  // Waits until an envelope matching pred has been published (from the given index on).
  awaitable<std::optional<hl::hub::Envelope>> waitPublished(std::function<bool(const hl::hub::Envelope&)> pred,
                                                            std::chrono::milliseconds limit, size_t from = 0);
  // Waits until the frames hold at least n entries.
  awaitable<bool> waitFrames(size_t n, std::chrono::milliseconds limit);

 private:
  struct Session {
    std::shared_ptr<WsPeer> peer;
    std::vector<std::string> subs;
    std::string name;
    uint64_t number = 0;
  };
  Response handleHttp(const Request& req);
  int checkUpgrade(const Request& req);
  awaitable<void> session(std::shared_ptr<WsPeer> peer, Request req);
  bool authorized(const Request& req) const;
  std::vector<hl::hub::Envelope> storedOn(const std::string& topic);
  void notify() { changed_.cancel(); }

  Server server_;
  asio::steady_timer changed_;
  std::string apiKey_;
  int refuseStatus_ = 0;
  int refuseCount_ = 0;
  bool stalled_ = false;
  std::string ackType_ = "control.ack";
  std::string routesJson_ = "[]";
  int routesStatus_ = 200;
  std::map<std::string, std::vector<std::string>> openOrders_;
  std::map<std::string, Scripted> scripted_;
  std::vector<std::pair<hl::hub::Envelope, int64_t>> stored_;  // envelope, expiry (ns; 0 = never)
  std::vector<std::shared_ptr<Session>> sessions_;
  int nextCid_ = 1;
  uint64_t opened_ = 0;
};

}  // namespace sandbox
