#include "app/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/cli.hpp"
#include "app/notify.hpp"
#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/stop.hpp"
#include "core/tasks.hpp"
#include "hub/conn.hpp"
#include "market/relay.hpp"
#include "orders/manager.hpp"
#include "positions/publisher.hpp"
#include "positions/routes.hpp"
#include "venue/info.hpp"
#include "venue/signing.hpp"
#include "venue/stream.hpp"

namespace hl::app {
namespace {

constexpr size_t kFillQueueCapacity = 64;
constexpr size_t kFeeQueueCapacity = 64;
constexpr size_t kStateQueueCapacity = 4;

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

}  // namespace

// The service's long-lived state. Every task started here holds a reference to it, so
// it outlives the main task when the service runs inside another program (tests).
struct Service {
  Service(const asio::any_io_executor& ex, config::Config c) : cfg(std::move(c)), stop(ex), tasks(stop), http(ex) {}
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
  bool hubUp = false, venueUp = false;
};

awaitable<int> run(std::string configPath, std::function<void(StopSignal&)> started, bool checkOnly) {
  auto ex = co_await asio::this_coro::executor;

  auto loaded = config::loadConfig(configPath);
  if (!loaded) {
    logf("hyperliquid: config: %v", loaded.error());
    co_return 1;
  }
  // Stored reports from before this moment are the ones live fills have not yet counted.
  const int64_t processStartNs = clock().wallNs();
  auto svc = std::make_shared<Service>(ex, std::move(*loaded));
  const config::Config& cfg = svc->cfg;
  // Every task holds the service and reports an escaped exception to the task group.
  auto spawn = [&](std::string name, awaitable<void> task) {
    asio::co_spawn(ex, std::move(task), [svc, name](std::exception_ptr e) { svc->tasks.done(name, e); });
  };
  // For tasks the managers start later (sync, fee seeds): they hold the service only
  // while they run.
  auto spawnLater = [ex, weak = std::weak_ptr<Service>(svc)](std::string name) {
    return std::function<void(awaitable<void>)>([ex, weak, name](awaitable<void> task) {
      if (auto keep = weak.lock())
        asio::co_spawn(ex, std::move(task), [keep, name](std::exception_ptr e) { keep->tasks.done(name, e); });
    });
  };
  logf("hyperliquid: venue=%s symbols=%d slippage=%.1f%%", cfg.Venue, cfg.Symbols.size(), cfg.SlippagePct);

  StopSignal& stop = svc->stop;
  stop.installSignals();
  // systemd (when it runs the service): the watchdog hears from the loop, and a stop is announced.
  StopSignal::Hook announceStop(stop, [&n = svc->notifier] { n.stopping(); });
  if (!checkOnly) spawn("watchdog", runWatchdog(stop, svc->notifier));
  if (started) started(stop);
  logf(venue::isMainnetRestURL(cfg.HLRestURL) ? "hyperliquid: signing actions for the main network (source a)"
                                                : "hyperliquid: signing actions for the test network (source b)");

  // Every configured coin's asset index, in list order; the first failure is fatal.
  for (const auto& sym : cfg.Symbols) {
    const Ctx limit = background(stop).withTimeout(Millis(cfg.RequestTimeoutMs));
    auto index = co_await venue::fetchAssetIndex(svc->http, limit, cfg.HLRestURL, sym.Coin);
    if (!index) {
      logf("hyperliquid: asset index for %s: %v", sym.Coin, index.error());
      co_return 1;
    }
    svc->assets[sym.Coin] = *index;
    logf("hyperliquid: %s asset index = %d", sym.Coin, *index);
  }

  // One book queue and store per coin; a coin listed twice keeps the later entry's.
  for (const auto& sym : cfg.Symbols) {
    auto& st = svc->states[sym.Coin];
    st.l2BookCh = std::make_unique<Queue<venue::L2Book>>(ex, venue::kBookQueueCapacity);
    st.book = std::make_unique<market::bookStore>();
    svc->booksByCoin[sym.Coin] = st.book.get();
  }

  svc->hubConn = std::make_unique<hub::hlConn>(ex, cfg, stop);
  auto& hubConn = *svc->hubConn;

  svc->stream = std::make_unique<venue::hlWS>(cfg, &hubConn.send, stop);
  auto& stream = *svc->stream;
  for (const auto& sym : cfg.Symbols) stream.subscribeL2Book(sym.Coin, *svc->states[sym.Coin].l2BookCh);
  stream.storeFunding(positions::processFundingStore());
  auto& tables = svc->tables;

  // Accounts, in list order; a later account with the same id takes the id over.
  for (const auto& ac : config::resolvedAccounts(cfg)) {
    auto key = config::keyFromHex(ac.PrivateKeyHex);
    if (!key) {
      logf("hyperliquid: account key: %v", key.error());
      co_return 1;
    }
    auto a = std::make_unique<Account>();
    a->id = ac.AccountID;
    const std::string walletAddr = eip55(key->address);
    if (!ac.AccountAddress.empty()) {
      logf("hyperliquid: account_id=%q signing=%s query=%s", ac.AccountID, walletAddr, ac.AccountAddress);
      a->effectiveWallet = ac.AccountAddress;
    } else {
      logf("hyperliquid: account_id=%q wallet=%s", ac.AccountID, walletAddr);
      a->effectiveWallet = walletAddr;
    }
    if (checkOnly) continue;
    a->ordersCh = std::make_unique<hub::EnvelopeQueue>(ex, hub::kOrderCommandCapacity);
    a->fillCh = std::make_unique<Queue<std::vector<venue::WsOrder>>>(ex, kFillQueueCapacity);
    a->userFillCh = std::make_unique<Queue<venue::WsUserFills>>(ex, kFillQueueCapacity);
    a->feeCh = std::make_unique<Queue<orders::feeDelta>>(ex, kFeeQueueCapacity);
    tables.accountFeeChs[a->id] = a->feeCh.get();
    tables.accountWallets[a->id] = a->effectiveWallet;
    hubConn.addAccountRoute(a->id, *a->ordersCh);
    stream.subscribeOrderUpdates(a->effectiveWallet, *a->fillCh);
    stream.subscribeUserFills(a->effectiveWallet, *a->userFillCh);
    a->mgr = std::make_unique<orders::orderManager>(orders::orderManager::Deps{
        cfg, key->key, a->effectiveWallet, "", a->id, svc->assets, svc->booksByCoin, a->feeCh.get(), hubConn.send,
        svc->http, spawnLater("sync " + a->id)});
    svc->managers[a->id] = a->mgr.get();
    tables.managers[a->id] = a->mgr.get();
    spawn("orders " + a->id, a->mgr->run(stop, *a->ordersCh));
    spawn("fills " + a->id, a->mgr->runFillListener(stop, *a->fillCh, *a->userFillCh));
    a->routes = std::make_unique<positions::routeSet>();
    tables.accountRouteSets[a->id] = a->routes.get();
    a->positionCh = std::make_unique<Queue<venue::WsWebData2>>(ex, kStateQueueCapacity);
    stream.subscribeWebData2(a->effectiveWallet, *a->positionCh);
    a->spotCh = std::make_unique<Queue<venue::WsSpotState>>(ex, kStateQueueCapacity);
    stream.subscribeSpotState(a->effectiveWallet, *a->spotCh);
    spawn("positions " + a->id, positions::runPositionPublisher(
        stop, positions::PublisherDeps{cfg, ac, a->effectiveWallet, *a->routes, *a->positionCh, *a->spotCh,
                                       *a->feeCh, hubConn.send, a->mgr->positions}));
    svc->accounts.push_back(std::move(a));
  }

  if (checkOnly) {
    logf("hyperliquid: configuration checked: %d account(s), %d symbol(s)", config::resolvedAccounts(cfg).size(),
         cfg.Symbols.size());
    stop.releaseSignals();
    co_return 0;
  }

  // A command its account's full queue could not take is answered, never silently lost.
  hubConn.commandDropped = [&svc = *svc](const std::string& account, const hub::Envelope& env) {
    if (auto m = svc.managers.find(account); m != svc.managers.end())
      if (auto report = m->second->droppedCommandReport(env)) svc.hubConn->send.tryPutOrder(std::move(*report));
  };

  // Routes, then the orders the hub still holds open, then the fee ledgers: all before
  // the hub link and the venue stream start, so nothing arrives half rebuilt.
  const Ctx seedLimit = background(stop).withTimeout(positions::kInitialRouteSeed);
  if (auto r = co_await positions::seedRoutes(svc->http, seedLimit, cfg, tables.accountRouteSets); !r)
    logf("hyperliquid: initial route seed: %v", r.error());
  for (const auto& [id, routes] : tables.accountRouteSets) {
    auto mgr = svc->managers.find(id);
    if (mgr == svc->managers.end()) continue;
    co_await positions::reconcileRoutes(stop, *mgr->second, routes->snapshot());
  }
  positions::FeeSeedContext seed{svc->http, cfg, processStartNs, spawnLater("fee ledger seed")};
  co_await positions::seedFeeLedgersAtStart(stop, seed, tables);
  spawn("routes", positions::runRoutesManager(stop, seed, tables, hubConn.changesCh));

  for (const auto& sym : cfg.Symbols) {
    auto& st = svc->states[sym.Coin];
    spawn("market " + sym.Coin, market::runMarket(stop, cfg, sym, *st.l2BookCh, hubConn.send, *st.book));
  }

  hubConn.onLink = [&svc = *svc](bool up) {
    svc.hubUp = up;
    svc.notifier.links(svc.hubUp, svc.venueUp);
  };
  stream.onLink = [&svc = *svc](bool up) {
    svc.venueUp = up;
    svc.notifier.links(svc.hubUp, svc.venueUp);
  };
  svc->notifier.startupDone();

  // The stream starts last, once every queue it delivers to exists.
  spawn("venue stream", stream.run());

  // From here the main task belongs to the hub link until the stop signal.
  co_await hubConn.reconnectLoop();

  logf("hyperliquid: stopped");
  stop.releaseSignals();
  co_return svc->tasks.failed() ? 1 : 0;
}

int main(int argc, char** argv) {
  auto cl = parseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (cl.exitStatus >= 0) {
    std::fputs(cl.message.c_str(), stderr);
    return cl.exitStatus;
  }
  asio::io_context ioc(1);
  int status = 1;
  asio::co_spawn(ioc, run(cl.configPath, {}, cl.checkConfig), [&](std::exception_ptr e, int s) {
    if (e) logf("hyperliquid: %v", describe(e));
    status = e ? 1 : s;
    ioc.stop();
  });
  ioc.run();
  // Whatever other tasks still hold is abandoned: the process ends here.
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace hl::app
