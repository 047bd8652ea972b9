#pragma once
// The hub connection: one WebSocket to the hub, its handshake and subscriptions, the
// routing of incoming commands, the outbound queue and its writer, and reconnection
// with jittered exponential back-off for as long as the service runs.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "core/queue.hpp"
#include "hub/outbound.hpp"
#include "hub/wire.hpp"
#include "net/websocket.hpp"

namespace hl::hub {

inline constexpr size_t kChangesCapacity = 64;
inline constexpr size_t kOrderCommandCapacity = 256;
inline constexpr auto kHubHandshakeRead = std::chrono::seconds(5);
inline constexpr auto kHubWriteLimit = std::chrono::seconds(5);
inline constexpr auto kLongLivedConnection = std::chrono::seconds(10);
inline constexpr size_t kMaxCid = 256;
// Order reports written back to back are confirmed by one ping at the end, or every this
// many; pings that confirm go at most this often.
inline constexpr size_t kConfirmEvery = 1024;
inline constexpr auto kConfirmGap = std::chrono::milliseconds(50);

using EnvelopeQueue = Queue<Envelope>;

class hlConn {
 public:
  hlConn(const asio::any_io_executor& ex, const config::Config& cfg, StopSignal& stop);

  Outbound send;            // every publisher puts here; the current writer drains it
  EnvelopeQueue changesCh;  // "changes" envelopes for the routes manager
  std::map<std::string, EnvelopeQueue*> accountRoutes;
  std::string currentCid;

  // Only during start-up, before the reconnect loop runs.
  void addAccountRoute(const std::string& accountID, EnvelopeQueue& q) { accountRoutes[accountID] = &q; }
  // Told of an order command its account's full queue could not take; answers it.
  std::function<void(const std::string& account, const Envelope&)> commandDropped;
  // Told when the link comes up (subscribed) and when it ends.
  std::function<void(bool up)> onLink;

  // Liveness: a ping this often, and the link ends when nothing (a pong included) has
  // come for silenceLimit. A write may take writeLimit; a stop writes the queued order
  // reports and waits for the hub to confirm them for at most stopFlushLimit, after
  // which the link is let go however the hub behaves. Tests shorten them.
  Nanos pingEvery = std::chrono::seconds(15);
  Nanos silenceLimit = std::chrono::seconds(45);
  Nanos writeLimit = kHubWriteLimit;
  Nanos stopFlushLimit = std::chrono::seconds(2);

  // Connections one after another until the stop signal.
  awaitable<void> reconnectLoop();
  // One connection from dial to end: its error, or nothing when the service is stopping.
  awaitable<Result<void>> connect();
  void routeOrder(Envelope&& env);

 private:
  // When the link's pings fall due, shared by its keep-alive task and its writer.
  struct Pacer {
    explicit Pacer(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool pingDue = false;     // the writer pings next
    bool held = false;        // a confirming ping was held back by the gap
    bool confirming = false;  // the timer is set for the end of that gap
  };
  awaitable<void> writer(net::WsConn& ws, StopSignal& connDone, Pacer& pacer);
  awaitable<void> flushAtStop(net::WsConn& ws, StopSignal& connDone);
  // A ping that confirms every order report written before it once its pong comes.
  awaitable<bool> pingToConfirm(net::WsConn& ws, const Ctx& link);
  void pong(std::string_view payload);
  // The link ended: what it wrote and the hub never confirmed goes first on the next one.
  void requeueUnconfirmed();
  // Onto the account's command queue; a full queue answers the command as dropped.
  void deliverOrder(const std::string& account, EnvelopeQueue& q, Envelope&& env, const std::string& orderID);

  const config::Config& cfg_;
  StopSignal& stop_;
  bool loggedBadCid_ = false;
  std::string frame_;  // the writer's output buffer, kept between frames

  // A write that succeeded only reached the kernel: a hub that silently stopped reading
  // takes it just the same. An order report counts as delivered when the hub answers a
  // ping written after it; until then it is kept here, oldest first.
  std::deque<Envelope> unconfirmed_;
  uint64_t pingSeq_ = 0;   // the payload of the ping in flight
  bool pingOut_ = false;   // at most one unanswered
  size_t pingCovers_ = 0;  // how many of unconfirmed_ its pong confirms
  TimePoint lastConfirm_{};
  asio::steady_timer confirmed_;  // wakes the stop flush at each confirmation
};


}  // namespace hl::hub
