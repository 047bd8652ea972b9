#pragma once
// The service's long-lived state, as start-up assembles it: the links, each coin's
// book, each account's queues and tasks. The metrics endpoint reads it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/notify.hpp"
#include "config/config.hpp"
#include "core/tasks.hpp"
#include "hub/conn.hpp"
#include "market/relay.hpp"
#include "net/server.hpp"
#include "orders/manager.hpp"
#include "positions/routes.hpp"
#include "venue/stream.hpp"

namespace hl::app {

// A configured coin: its book queue and latest book.
struct symState {
  std::unique_ptr<Queue<venue::L2Book>> l2BookCh;
  std::unique_ptr<market::bookStore> book;
};

// Everything one account owns; lives as long as the process.
struct Account {
  std::string id;
  std::string effectiveWallet;
  std::unique_ptr<hub::EnvelopeQueue> ordersCh;
  std::unique_ptr<Queue<std::vector<venue::WsOrder>>> fillCh;
  std::unique_ptr<Queue<venue::WsUserFills>> userFillCh;
  std::unique_ptr<Queue<orders::feeDelta>> feeCh;
  std::unique_ptr<Queue<venue::WsWebData2>> positionCh;
  std::unique_ptr<Queue<venue::WsSpotState>> spotCh;
  std::unique_ptr<orders::orderManager> mgr;
  std::unique_ptr<positions::routeSet> routes;
};

// The service's long-lived state. Every task started here holds a reference to it, so
// it outlives the main task when the service runs inside another program (tests).
struct Service {
  Service(const asio::any_io_executor& ex, config::Config c, int64_t startWallNs)
      : cfg(std::move(c)), stop(ex), tasks(stop), http(ex), startWallNs(startWallNs) {}
  const config::Config cfg;
  StopSignal stop;
  TaskGroup tasks;
  net::HttpClient http;
  std::map<std::string, int64_t> assets;
  std::map<std::string, symState> states;
  std::map<std::string, market::bookStore*> booksByCoin;
  std::unique_ptr<hub::hlConn> hubConn;
  std::unique_ptr<venue::hlWS> stream;
  std::vector<std::unique_ptr<Account>> accounts;
  std::map<std::string, orders::orderManager*> managers;
  positions::AccountTables tables;
  Notifier notifier = Notifier::fromEnvironment();
  std::unique_ptr<net::HttpServer> metrics;
  const int64_t startWallNs;
  const TimePoint startedAt = SteadyClock::now();

  // A link's state as its callbacks tell it: up now, and how often it came up.
  struct Link {
    bool up = false;
    uint64_t ups = 0;
    void set(bool nowUp) {
      if (nowUp && !up) ++ups;
      up = nowUp;
    }
  };
  Link hub, venue;
  bool startupDone = false;
};

}  // namespace hl::app
