#pragma once
// The simulated exchange: /info answers from its state, /exchange checks that the
// account's key signed the action and that the nonce increases, then runs a small
// order book per coin (limit orders rest or cross, Ioc fills or is cancelled, modify
// and cancel), streaming every change as orderUpdates and userFills with fees and
// the clearinghouse state after fills. Hooks let tests script answers and push any
// stream message.

#include <deque>
#include <map>
#include <set>

#include "server.hpp"
#include "venue/records.hpp"

namespace sandbox {

class Exchange {
 public:
  explicit Exchange(const asio::any_io_executor& ex, std::vector<std::string> coins = {"BTC", "ETH"},
                    unsigned short port = 0);

  unsigned short port() const { return server_.port(); }
  std::string restURL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::string wsURL() const { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws"; }

  // Accounts whose signatures are accepted (addresses, any case).
  void addAccount(const std::string& address);
  // For demos: every valid signature is accepted.
  bool acceptAnySigner = false;
  // The venue order id the next order gets (ids beyond 32 bits are real on the venue).
  void setNextOid(int64_t oid) { nextOid_ = oid; }
  // Resting liquidity from a market maker outside the accounts.
  void addLiquidity(const std::string& coin, bool isBuy, double px, double sz);

  // Scripted answers for /exchange, used one per request before the book is consulted.
  struct Scripted {
    int status;
    std::string body;
  };
  std::deque<Scripted> exchangeScript;
  // Faults of the next /exchange requests, one per request, in order: the request is
  // carried out (unless process is false) and then its answer never comes, comes late,
  // is replaced by a connection reset, cannot be read, or is a gateway's error status
  // (a proxy in front of the exchange that gave up).
  struct Fault {
    enum Kind { Hang, Delay, Reset, Garble, Gateway } kind = Hang;
    bool process = true;
    int delayMs = 0;
    int gatewayStatus = 504;
  };
  std::deque<Fault> exchangeFaults;
  // While set, stream connections are refused (503), so trades happen in a stream gap.
  bool refuseStream = false;
  // A scripted answer for one /info question type, replacing the state's own.
  std::map<std::string, Scripted> infoScript;
  // /info question types answered this many milliseconds late (from the state at arrival).
  std::map<std::string, int> infoDelayMs;
  // Every /info and /exchange request answered this many milliseconds late (from the
  // state at arrival), as across a network with this round trip.
  int answerDelayMs = 0;
  // Every /exchange request counts as arriving this many milliseconds later than it did,
  // as across a slow network: a signed expiresAfter it passes refuses it.
  int lateArrivalMs = 0;
  // The per-IP budget: requests weighed as the exchange weighs them (an /exchange request
  // 1 + n / 40 for n elements, an /info question 2 or 20 by its type) and answered 429
  // once the last minute's weight would pass this (0: no limit).
  int64_t weightLimitPerMinute = 0;
  size_t rateLimited = 0;  // requests answered 429
  int64_t weighedTotal = 0;  // the weight of every request it took while weighing

  // What was received.
  std::vector<std::string> exchangeBodies;
  // Each signed action carried out: its type and its elements in order (an order's client
  // order id, a cancelled or modified order's venue id).
  struct Action {
    std::string type;
    std::vector<std::string> elements;
  };
  std::vector<Action> actions;
  std::vector<std::string> infoBodies;
  std::vector<std::string> streamFrames;  // every stream message from clients
  std::string lastSigner;                 // address recovered from the last signature
  std::function<void()> onExchangeRequest;  // called as each /exchange request arrives
  double takerFeeRate = 0.00045;
  double makerFeeRate = 0.00015;

  // A coin's funding rate and oracle price (empty: absent), as decimal text: pushed now
  // and to every later subscriber of the coin's asset context.
  void setAssetCtx(const std::string& coin, const std::string& funding, const std::string& oraclePx);
  // An outside trader's Ioc order: crosses the accounts' resting orders as the venue would.
  void takeLiquidity(const std::string& coin, bool isBuy, double px, double sz);
  // Streams the clearinghouse state of every account that holds a position, as the venue
  // does on its own from time to time.
  void pushStates();
  // A signed position size, as /info's clearinghouse state reports it.
  void setPosition(const std::string& user, const std::string& coin, double szi);
  // Pushes a raw stream message to every session; pushes a book of one coin.
  void push(const std::string& text);
  void pushBook(const std::string& coin);
  void dropConnections();
  size_t sessions() const { return sessions_.size(); }
  const std::vector<std::pair<double, double>> bookSide(const std::string& coin, bool bids) const;

  // Every order of the accounts, for a soak's accounting: "open", or "filled" or
  // "canceled" (an amendment's replaced order included) with what it filled.
  struct Record {
    int64_t oid;
    std::string user, coin;
    std::optional<std::string> cloid;
    double origSz, filled;
    std::string status;
  };
  std::vector<Record> records() const;

  // The scheduled cancel (dead-man switch) each account set, as the exchange keeps it:
  // at its time every resting order of the account is cancelled as "scheduledCancel".
  std::map<std::string, int64_t> scheduledCancels() const;
  size_t scheduledCancelFirings = 0;

 private:
  struct Order {
    int64_t oid;
    std::string user;
    std::string coin;
    bool isBuy;
    double px;
    double sz;
    double origSz;
    std::optional<std::string> cloid;
    int64_t timestamp;
    double filled = 0;
  };
  struct Session {
    std::shared_ptr<WsPeer> peer;
  };

  Response handle(const Request& req);
  Response answer(const Request& req);
  int64_t weightOf(const Request& req) const;
  std::string info(const std::string& body, int& status);
  std::string exchange(const std::string& body, int& status);
  std::string placeOne(const std::string& user, const hl::venue::OrderWire& w);
  void fill(Order& taker, Order& maker, double sz, double px);
  void orderUpdate(const Order& o, const std::string& status);
  void pushPositions(const std::string& user);
  awaitable<void> session(std::shared_ptr<WsPeer> peer, Request req);
  std::string coinOf(int64_t asset) const;
  void fireScheduledCancel(const std::string& user);

  Server server_;
  std::vector<std::string> coins_;
  std::set<std::string> accounts_;  // lower case
  std::map<std::string, int64_t> lastNonce_;
  std::map<std::string, std::vector<Order>> books_;  // coin -> resting orders
  std::vector<Order> closed_;                        // filled or cancelled, for orderStatus
  std::map<std::string, std::map<std::string, double>> positions_;  // user -> coin -> signed size
  std::vector<std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::string> assetCtx_;  // coin -> the stream message
  std::map<std::string, std::deque<hl::venue::WsFill>> recentFills_;  // user -> the latest fills
  struct Schedule {
    int64_t at = 0;
    std::unique_ptr<asio::steady_timer> timer;
  };
  std::map<std::string, Schedule> schedules_;  // user -> the scheduled cancel
  std::map<std::string, int> firingsToday_;
  int64_t nextOid_ = 1000;
  int64_t nextTid_ = 1;
  asio::any_io_executor ex_;
  std::deque<std::pair<hl::TimePoint, int64_t>> weighed_;
  int64_t weighedSum_ = 0;
};

}  // namespace sandbox
