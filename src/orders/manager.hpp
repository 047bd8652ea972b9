#pragma once
// One order manager per account: executes the hub's order commands for the account,
// tracks its live orders and reports their life to the hub.
//
// The four tables are plain maps owned by the event loop. Steps that must not be
// interleaved contain no co_await; where a co_await falls between two steps (a venue
// call, a report send), the tables are looked up again afterwards.

#include <functional>
#include <map>
#include <memory>

#include "config/config.hpp"
#include "core/queue.hpp"
#include "hub/conn.hpp"
#include "market/relay.hpp"
#include "net/http.hpp"
#include "venue/exchange.hpp"

namespace hl::orders {

struct feeDelta {
  std::string symbol;
  double delta = 0;
};

struct activeOrder {
  std::string baseTopic;
  hub::OrderPayload orig;
  std::string cloid;
  double filledQty = 0;
  bool pendingFilled = false;
  double pendingAvgPx = 0;
};

// The signed size of a published position: negative when short, 0 when flat.
double signedQty(const std::string& side, double size);

// What the hub's stored history says of one order: its latest payload and the client
// order id the service recorded for it.
struct OrderState {
  hub::OrderPayload latest;
  std::string cloid;
  bool found = false;
};
OrderState latestOrderState(const std::vector<hub::Envelope>& history);

class orderManager {
 public:
  struct Deps {
    const config::Config& cfg;
    PrivateKey pk;
    std::string wallet;
    std::string vaultAddr;
    std::string accountID;
    const std::map<std::string, int64_t>& assets;
    const std::map<std::string, market::bookStore*>& booksByCoin;
    Queue<feeDelta>* feeCh;
    hub::EnvelopeQueue& send;
    net::HttpClient& http;
    // Starts a task beside the command task (sync); a plain co_spawn when empty.
    std::function<void(awaitable<void>)> spawn;
  };

  explicit orderManager(Deps deps);

  // The command task: one command at a time, in arrival order, until the stop signal.
  awaitable<void> run(StopSignal& stop, hub::EnvelopeQueue& commands);
  awaitable<void> handle(StopSignal& stop, const hub::Envelope& env);

  // The fill listener: the wallet's order updates and fills, until the stop signal.
  awaitable<void> runFillListener(StopSignal& stop, Queue<std::vector<venue::WsOrder>>& updates,
                                  Queue<std::vector<venue::WsFill>>& fills);
  awaitable<void> processFill(StopSignal& stop, const venue::WsOrder& u);
  awaitable<void> processUserFill(StopSignal& stop, const venue::WsFill& f);

  // Asks the venue for one order's state and answers with the matching report.
  awaitable<void> syncOrder(StopSignal& stop, std::string baseTopic, hub::OrderPayload p, std::string cloid);
  // From a venue status to maps and reports; trigger is "sync" or "reconcile". An order
  // registered again starts from filledQty (what its reports say was filled so far).
  awaitable<void> resolveVenueOrder(StopSignal& stop, const std::string& baseTopic, const hub::OrderPayload& o,
                                    const std::string& cloid, const venue::orderStatusResult& answer,
                                    const std::string& trigger, double filledQty = 0);

  // Start-up: the hub's open orders on one route's order topic, matched with the venue.
  awaitable<void> reconcileOpenOrders(const Ctx& ctx, const hub::RouteConfig& route);

  struct SymbolInfo {
    std::string coin;
    int64_t asset = 0;
  };
  std::optional<SymbolInfo> lookupSymbol(const std::string& symbol) const;
  static std::string newCloid();
  // Empty when the order may go on, else why it is refused.
  std::string checkReduceOnly(const hub::OrderPayload& p) const;

  const std::string& accountID() const { return d_.accountID; }
  const std::string& wallet() const { return d_.wallet; }

  std::map<std::string, int64_t> corvaneMap;                   // hub order id -> venue order id
  std::map<int64_t, std::shared_ptr<activeOrder>> oidMap;      // venue order id -> order
  std::map<std::string, std::shared_ptr<activeOrder>> cloidMap;  // client order id -> order
  std::map<std::string, double> positions;                    // hub symbol -> signed size

  std::map<std::string, std::string> coins;         // hub symbol -> coin
  std::map<std::string, std::string> coinToSymbol;  // coin -> hub symbol

 private:
  awaitable<void> newOrder(StopSignal& stop, const std::string& topic, hub::OrderPayload p);
  // The venue order an amendment names and its coin, or none after the command's
  // exception report (order not tracked, symbol unknown).
  struct CommandTarget {
    int64_t oid = 0;
    SymbolInfo symbol;
  };
  awaitable<std::optional<CommandTarget>> commandTarget(StopSignal& stop, const std::string& action,
                                                       const std::string& base, const hub::OrderPayload& p);
  awaitable<void> cancel(StopSignal& stop, const std::string& topic, hub::OrderPayload p);
  awaitable<void> amend(StopSignal& stop, const std::string& topic, hub::OrderPayload p, bool reprice);
  awaitable<void> report(StopSignal& stop, hub::Envelope env);
  static JsonObject exceptionMeta(const std::string& action, const std::string& message);
  venue::Signer signer() const { return {&d_.pk, d_.vaultAddr}; }
  // Takes an ended order out of all three tables. The hub order id is released only
  // while it still leads to this order: a newer order may have taken it over.
  void forget(int64_t oid, const activeOrder& a);
  // Stores a venue order id as the one a hub order id leads to.
  void track(const std::string& orderID, int64_t oid, std::shared_ptr<activeOrder> a);
  // Tracks again an order the venue holds open (sync, reconciliation), in all three tables.
  void registerOpen(const std::string& orderID, int64_t oid, const std::string& baseTopic, const hub::OrderPayload& o,
                    const std::string& cloid, double filledQty);

  Deps d_;
};

}  // namespace hl::orders
