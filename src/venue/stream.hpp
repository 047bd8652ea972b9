#pragma once
// The venue stream client: one WebSocket to the exchange's streaming API. It
// subscribes every configured coin's book and every account wallet's order updates,
// fills, clearinghouse and spot state, fans each message out to the queues registered
// for it without ever waiting on a consumer, keeps the link alive, reconnects with
// jittered back-off and reports "connected" or "reconnecting" to the hub.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/queue.hpp"
#include "hub/conn.hpp"
#include "net/websocket.hpp"
#include "positions/funding.hpp"
#include "venue/records.hpp"

namespace hl::venue {

inline constexpr size_t kBookQueueCapacity = 4;

class hlWS {
 public:
  template <class T>
  struct Sub {
    std::string wallet;  // as registered
    Queue<T>* q;
  };

  // send may be null: then no status event is ever sent.
  hlWS(const config::Config& cfg, hub::Outbound* send, StopSignal& stop) : cfg_(cfg), send_(send), stop_(stop) {}

  // Set-up, before run.
  void subscribeL2Book(const std::string& coin, Queue<L2Book>& q) { l2BookChs_[coin] = &q; }
  void subscribeOrderUpdates(const std::string& wallet, Queue<std::vector<WsOrder>>& q) { orderSubs_.push_back({wallet, &q}); }
  // Fills as the exchange sends them, the snapshot of recent fills at each subscription included.
  void subscribeUserFills(const std::string& wallet, Queue<WsUserFills>& q) { fillSubs_.push_back({wallet, &q}); }
  void subscribeWebData2(const std::string& wallet, Queue<WsWebData2>& q) { positionSubs_.push_back({wallet, &q}); }
  void subscribeSpotState(const std::string& wallet, Queue<WsSpotState>& q) { spotSubs_.push_back({wallet, &q}); }
  // Where the configured coins' funding rates and oracle prices go, by hub symbol.
  void storeFunding(positions::fundingStore& store) { funding_ = &store; }

  // The whole client, until the stop signal.
  awaitable<void> run();
  // One message on the current link as JSON text with a line feed; "not connected" between links.
  awaitable<Result<void>> writeJSON(const JsonObject& value);
  // Hands one stream message (the whole text, padded) to its subscribers; never waits.
  void dispatch(std::string& message);

  const std::string& status() const { return status_; }
  // Told on every change of the link's status ("connected" or not).
  std::function<void(bool up)> onLink;
  int64_t statusSince() const { return statusSince_; }

  // Liveness settings; tests shorten them. The exchange itself pings only now and then
  // and waits long: our own pings every 10 s make its pongs a heartbeat, and a link
  // that brought nothing for 25 s (a silent cut, a dead route) is left and dialled again.
  Nanos keepAliveEvery = std::chrono::seconds(10);
  Nanos readTimeout = std::chrono::seconds(25);
  Nanos republishEvery = std::chrono::seconds(10);

 private:
  awaitable<void> reconnectLoop();
  awaitable<Result<void>> hlConnect();
  awaitable<Result<void>> resubscribeAll();
  awaitable<Result<void>> readPump();
  awaitable<void> keepAlive(StopSignal& linkDone);
  void publishStatus(std::string_view status);
  void republishStatus();
  void sendStatusEnvelope(const std::string& status, int64_t since);
  awaitable<void> runStatusRepublisher();
  std::string connectedLine() const;

  const config::Config& cfg_;
  hub::Outbound* send_;
  StopSignal& stop_;
  std::map<std::string, Queue<L2Book>*> l2BookChs_;
  std::vector<Sub<std::vector<WsOrder>>> orderSubs_;
  std::vector<Sub<WsUserFills>> fillSubs_;
  std::vector<Sub<WsWebData2>> positionSubs_;
  std::vector<Sub<WsSpotState>> spotSubs_;
  positions::fundingStore* funding_ = nullptr;
  std::unique_ptr<net::WsConn> conn_;
  std::string status_;
  int64_t statusSince_ = 0;
};

}  // namespace hl::venue
