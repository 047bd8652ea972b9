#pragma once
// One order manager per account: executes the hub's order commands for the account,
// tracks its live orders and reports their life to the hub.
//
// The four tables are plain maps owned by the event loop. Steps that must not be
// interleaved contain no co_await; where a co_await falls between two steps (a venue
// call, a report send), the tables are looked up again afterwards.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "config/config.hpp"
#include "core/metrics.hpp"
#include "core/queue.hpp"
#include "core/recent.hpp"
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
  // The venue order id the exchange holds the order under; 0 while placement is under way.
  int64_t oid = 0;
  // The id an amendment replaced: late fills under it still count for the order, its
  // updates describe the replaced order and change nothing.
  int64_t formerOid = 0;
  // The id an amendment in flight replaces, and an end update for it held back until
  // the amendment's answer tells whether the amendment or the exchange ended it.
  int64_t amending = 0;
  std::optional<venue::WsOrder> heldEnd;
  // Every id oidMap holds it under (the stream may name an amended order's new id before
  // the answer does), so that forgetting it frees them all.
  std::vector<int64_t> knownOids;
  bool had(int64_t id) const { return std::find(knownOids.begin(), knownOids.end(), id) != knownOids.end(); }
  // Its final report was sent: nothing reports or tracks this life again.
  bool ended = false;
  // The exchange said "filled" before the fills added up: its status is asked after a grace.
  bool filledCheckDue = false;
  // Its placement's outcome is unknown (answer lost, status query failed): the stream's
  // first sign of it, or a later status query, reports it open.
  bool outcomeUnknown = false;
  // The exchange took a cancel of it: its cancelled report waits for the exchange's own
  // end (the stream's update or its status), which knows what fills came before the
  // cancel, and goes on this base topic (an expiry's).
  std::string cancelledOn;
  TimePoint placedAt{};
};

// The signed size of a published position: negative when short, 0 when flat.
double signedQty(const std::string& side, double size);

// What the hub's stored history says of one order: its latest payload and the client
// order id the service recorded for it.
struct OrderState {
  hub::OrderPayload latest;
  std::string cloid;
  bool found = false;
  // The most its reports ever said was filled and paid, and the venue order id the
  // latest report that names one recorded (0: none).
  double filledQty = 0;
  double fee = 0;
  int64_t venueOid = 0;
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
    hub::Outbound& send;
    net::HttpClient& http;
    // Starts a task beside the command task (sync); a plain co_spawn when empty.
    std::function<void(awaitable<void>)> spawn;
  };

  explicit orderManager(Deps deps);

  // The command task, until the stop signal: whenever it is free it takes every command
  // waiting and handles them in arrival order, each run of one kind in one request.
  awaitable<void> run(StopSignal& stop, hub::EnvelopeQueue& commands);
  awaitable<void> handle(StopSignal& stop, const hub::Envelope& env);
  // Commands in arrival order: each run of consecutive commands of one kind (new orders;
  // cancels and expiries; reprices and resizes) goes to the exchange as one request of at
  // most max_batch elements, once the run before it has been answered. A run never holds
  // two commands for one hub order id: the second waits for the first's answer.
  awaitable<void> handleAll(StopSignal& stop, const std::vector<hub::Envelope>& envs);
  // The exception report of a command the full command queue could not take; none for
  // an envelope that is not a command.
  std::optional<hub::Envelope> droppedCommandReport(const hub::Envelope& env) const;

  // The fill listener: the wallet's order updates and fills, until the stop signal.
  awaitable<void> runFillListener(StopSignal& stop, Queue<std::vector<venue::WsOrder>>& updates,
                                  Queue<venue::WsUserFills>& fills);
  awaitable<void> processFill(StopSignal& stop, const venue::WsOrder& u);
  // One fill of the wallet, counted once by its trade id.
  awaitable<void> processUserFill(StopSignal& stop, const venue::WsFill& f);
  // The recent fills the exchange sends with each subscription. The first only tells
  // which trades were already seen; after a reconnect the unseen ones are the stream
  // gap's fills, processed as live ones, and then every tracked order is checked.
  awaitable<void> processFillSnapshot(StopSignal& stop, const std::vector<venue::WsFill>& fills);
  // Asks the exchange for every tracked order and ends those it says ended.
  awaitable<void> checkTrackedOrders(StopSignal& stop);

  // Asks the venue for one order's state and answers with the matching report.
  awaitable<void> syncOrder(StopSignal& stop, std::string baseTopic, hub::OrderPayload p, std::string cloid);
  // From a venue status to maps and reports; trigger is "sync" or "reconcile". An order
  // registered again starts from filledQty (what its reports say was filled so far).
  awaitable<void> resolveVenueOrder(StopSignal& stop, const std::string& baseTopic, const hub::OrderPayload& o,
                                    const std::string& cloid, const venue::orderStatusResult& answer,
                                    const std::string& trigger, double filledQty = 0);

  // The dead-man switch (dead_man_switch_seconds): while hubUp() says the hub link is up,
  // the exchange's scheduled cancel of every resting order of the account is set that
  // far ahead, renewed every third of it; while the link is down it is not renewed, so
  // the exchange cancels them when it runs out. A stop leaves it set.
  awaitable<void> runDeadManSwitch(StopSignal& stop, std::function<bool()> hubUp);

  // Start-up: the hub's open orders on one route's order topic, matched with the venue.
  // A topic already reconciled by this manager is not reconciled again.
  awaitable<void> reconcileOpenOrders(const Ctx& ctx, const hub::RouteConfig& route);

  struct SymbolInfo {
    std::string coin;
    int64_t asset = 0;
  };
  std::optional<SymbolInfo> lookupSymbol(const std::string& symbol) const;
  static std::string newCloid();
  // Empty when the order may go on, else why it is refused.
  std::string checkReduceOnly(const hub::OrderPayload& p) const;

  // What became of the account's orders, for the metrics: placements the exchange took,
  // of those the ones that rested, final filled and cancelled reports, commands refused
  // and commands whose outcome stayed unknown; fills counted once; and the time from a
  // command's arrival to its signed request written.
  struct Counts {
    uint64_t placed = 0, rested = 0, filled = 0, cancelled = 0, refused = 0, unknown = 0, fills = 0;
    Histogram commandToWrite;
  };
  const Counts& counts() const { return counts_; }

  const std::string& accountID() const { return d_.accountID; }
  const std::string& wallet() const { return d_.wallet; }

  std::map<std::string, int64_t> corvaneMap;                   // hub order id -> venue order id
  std::map<int64_t, std::shared_ptr<activeOrder>> oidMap;      // venue order id -> order
  std::map<std::string, std::shared_ptr<activeOrder>> cloidMap;  // client order id -> order
  std::map<std::string, double> positions;                    // hub symbol -> signed size

  std::map<std::string, std::string> coins;         // hub symbol -> coin
  std::map<std::string, std::string> coinToSymbol;  // coin -> hub symbol

  // A "filled" update waits this long for its fills to add up; then the order's status
  // ends it with the exchange's numbers (a fill lost anywhere must not keep it open).
  Nanos filledGrace = std::chrono::seconds(3);
  // After a cancel the exchange took, its end update has this long to come on the stream;
  // then the order's status ends it.
  Nanos cancelGrace = std::chrono::seconds(2);
  // A placement of unknown outcome is asked about in the background; until this long
  // after it, "unknownOid" may only mean the exchange has not caught up. After it, an
  // order the exchange does not know, or whose queries keep failing, is forgotten.
  Nanos unknownPlacementPatience = std::chrono::minutes(1);
  // Checks that must settle (a filled order's status, the check after a stream gap) are
  // tried again after this back-off, doubling to its cap.
  static constexpr auto kRetryBase = std::chrono::milliseconds(1000);
  static constexpr auto kRetryCap = std::chrono::milliseconds(30000);

  // How long and how many fills for a venue order id not yet known wait for it.
  static constexpr auto kFillWait = std::chrono::seconds(30);
  static constexpr size_t kMaxWaitingFills = 1000;
  static constexpr size_t kRemembered = 10000;  // trade ids and ended orders
  size_t waitingFills() const { return waitingFills_.size(); }

 private:
  // A command checked, reported as relaying and ready for its request; its own report
  // follows from its own status in the answer.
  struct PlaceItem {
    std::string topic;
    std::shared_ptr<activeOrder> order;
    venue::OrderWire wire;
    TimePoint arrived;
  };
  struct CancelItem {
    std::string action, base;
    hub::OrderPayload p;
    venue::CancelOrderWire wire;
    TimePoint arrived;
  };
  struct AmendItem {
    std::string action, base;
    hub::OrderPayload p;
    std::shared_ptr<activeOrder> order;
    bool reprice = false;
    double value = 0;
    venue::ModifyWire wire;
    TimePoint arrived;
  };
  // Each prepares one command (its checks, and their exception report, come first) or
  // gives none; each finishes one from what the exchange said of it.
  awaitable<std::optional<PlaceItem>> preparePlace(StopSignal& stop, const std::string& topic, hub::OrderPayload p,
                                                   TimePoint arrived);
  awaitable<void> finishPlace(StopSignal& stop, const PlaceItem& item, Result<venue::PlaceResult> res);
  awaitable<std::optional<CancelItem>> prepareCancel(StopSignal& stop, const std::string& topic, hub::OrderPayload p,
                                                     TimePoint arrived);
  awaitable<void> finishCancel(StopSignal& stop, const CancelItem& item, Result<void> done);
  awaitable<std::optional<AmendItem>> prepareAmend(StopSignal& stop, const std::string& topic, hub::OrderPayload p,
                                                   bool reprice, TimePoint arrived);
  awaitable<void> finishAmend(StopSignal& stop, const AmendItem& item, Result<int64_t> modified);
  // The venue order an amendment names and its coin, or none after the command's
  // exception report (order not tracked, symbol unknown).
  struct CommandTarget {
    int64_t oid = 0;
    SymbolInfo symbol;
  };
  awaitable<std::optional<CommandTarget>> commandTarget(StopSignal& stop, const std::string& action,
                                                       const std::string& base, const hub::OrderPayload& p);
  awaitable<void> report(StopSignal& stop, hub::Envelope env);
  // A fresh deadline for one exchange request.
  Ctx venueCtx(StopSignal& stop) const { return background(stop).withTimeout(Millis(d_.cfg.RequestTimeoutMs)); }
  // The same for the request a command makes, noting when it was written.
  Ctx commandCtx(StopSignal& stop, RequestTrace& trace) const {
    Ctx c = venueCtx(stop);
    c.trace = &trace;
    return c;
  }
  // Why a placement or amendment that arrived then may no longer go (it waited longer
  // than command_max_age_ms); empty while it may.
  std::string expired(TimePoint arrived) const;
  // The time after which the exchange is to refuse a request of commands that arrived
  // from `earliest` on, as the exchange's clock reads; none without an age limit.
  std::optional<int64_t> expiresAfter(TimePoint earliest) const;
  // The time from each command's arrival to its request written.
  template <class Items>
  void wroteCommands(const RequestTrace& trace, const Items& items) {
    if (trace.wrote == TimePoint{}) return;
    for (const auto& it : items) counts_.commandToWrite.observe(trace.wrote - it.arrived);
  }
  // What placement learnt, by its answer or by a status query afterwards.
  awaitable<void> placed(StopSignal& stop, const std::string& topic, const std::shared_ptr<activeOrder>& order,
                         const venue::PlaceResult& res);
  // A placement, cancel or amendment whose outcome is unknown, settled by one status query.
  awaitable<void> settlePlace(StopSignal& stop, const std::string& topic, std::shared_ptr<activeOrder> order,
                              const Error& err);
  awaitable<void> settleCancel(StopSignal& stop, const std::string& action, const std::string& base,
                               const hub::OrderPayload& p, int64_t oid, const Error& err);
  // The new venue order id when the amendment was made; none after its report.
  awaitable<std::optional<int64_t>> settleAmend(StopSignal& stop, const std::string& action, const std::string& base,
                                                std::shared_ptr<activeOrder> order, int64_t oid, const Error& err);
  awaitable<Result<venue::orderStatusResult>> askStatus(StopSignal& stop, std::string_view action,
                                                        const std::string& orderID, venue::OrderRef ref);
  // The part of a fill that concerns its order; a fill whose order is not known yet waits.
  awaitable<void> applyFill(StopSignal& stop, const venue::WsFill& f);
  // Asks again, with back-off, about a placement whose outcome stayed unknown, until the
  // exchange's answer or the stream settles it, or it is forgotten.
  awaitable<void> settlePlaceLater(StopSignal& stop, std::string topic, std::shared_ptr<activeOrder> order);
  // A status answer about a placement, as if the placement had answered.
  awaitable<void> placedAsVenueSays(StopSignal& stop, const std::string& topic, const std::shared_ptr<activeOrder>& order,
                                    const venue::orderStatusResult& answer, const std::string& err);
  // After filledGrace, an order still waiting for its fills is ended as its status says.
  awaitable<void> settleFilledLater(StopSignal& stop, std::shared_ptr<activeOrder> a);
  // After cancelGrace, a cancelled order the stream has not ended is ended as its status says.
  awaitable<void> settleCancelledLater(StopSignal& stop, std::shared_ptr<activeOrder> a);
  void spawnTask(awaitable<void> task);
  // An order the exchange ended as "scheduledCancel": the dead-man switch fired. Logged
  // once a firing, whichever path sees its orders.
  void switchFired();
  // Fills that waited for this venue order id, applied now that it is known.
  awaitable<void> adoptWaitingFills(StopSignal& stop, int64_t oid);
  // Ends a tracked order: out of every table and remembered as ended. False when it had
  // already ended, and then nothing may be reported.
  bool end(const std::shared_ptr<activeOrder>& a);
  // Ends an order the exchange says ended with its final report, once.
  awaitable<void> endAsVenueSays(StopSignal& stop, const std::shared_ptr<activeOrder>& a,
                                 const venue::orderStatusResult& answer, const std::string& base);
  // The id of the hub order's current life once had and an amendment has replaced since:
  // an answer about it comes late and changes nothing. 0 when oid is not such an id,
  // else the order's current id.
  int64_t replacedBy(const std::string& orderID, int64_t oid) const;
  bool endedBefore(int64_t oid, const std::string& cloid) const {
    return (oid != 0 && endedOids_.contains(oid)) || (!cloid.empty() && endedCloids_.contains(cloid));
  }
  static JsonObject exceptionMeta(const std::string& action, const std::string& message);
  // What an order status word means; a word the service does not know is logged, once a
  // run, and leaves the order as it is.
  static venue::Word readWord(std::string_view status);
  venue::Signer signer() const { return {&d_.pk, d_.vaultAddr}; }
  // Takes an order out of all three tables, under every id it had. The hub order id is
  // released only while it still leads to this order: a newer order may have taken it over.
  void forget(const std::shared_ptr<activeOrder>& a, int64_t alsoOid = 0);
  // Stores a venue order id as the one a hub order id leads to.
  void track(const std::string& orderID, int64_t oid, std::shared_ptr<activeOrder> a);
  // Lets a venue order id find the order (its fills and updates), until it is forgotten.
  void bindOid(int64_t oid, const std::shared_ptr<activeOrder>& a);
  // Tracks again an order the venue holds open (sync, reconciliation), in all three tables.
  // False when that life of the order has already ended.
  bool registerOpen(const std::string& orderID, int64_t oid, const std::string& baseTopic, const hub::OrderPayload& o,
                    const std::string& cloid, double filledQty);

  Deps d_;
  RecentSet<int64_t> seenTids_{kRemembered};
  bool snapshotSeen_ = false;
  RecentSet<int64_t> endedOids_{kRemembered};
  RecentSet<std::string> endedCloids_{kRemembered};
  std::deque<std::pair<TimePoint, venue::WsFill>> waitingFills_;
  std::set<std::string> reconciledTopics_;
  Counts counts_;
  TimePoint switchFiredAt_{};
};

}  // namespace hl::orders
