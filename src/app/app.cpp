#include "app/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/cli.hpp"
#include "app/metrics.hpp"
#include "app/notify.hpp"
#include "app/service.hpp"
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
#include "venue/budget.hpp"
#include "venue/info.hpp"
#include "venue/signing.hpp"
#include "venue/stream.hpp"

namespace hl::app {
namespace {

constexpr size_t kFillQueueCapacity = 64;
constexpr size_t kFeeQueueCapacity = 64;
constexpr size_t kStateQueueCapacity = 4;

}  // namespace

awaitable<int> run(std::string configPath, std::function<void(StopSignal&)> started, bool checkOnly) {
  auto ex = co_await asio::this_coro::executor;

  auto loaded = config::loadConfig(configPath);
  if (!loaded) {
    logf("hyperliquid: config: %v", loaded.error());
    co_return 1;
  }
  std::optional<net::tcp::endpoint> metricsAt;
  if (!loaded->MetricsListen.empty()) {
    auto at = net::parseListenAddress(loaded->MetricsListen);
    if (!at) {
      logf("hyperliquid: config: metrics_listen %q: %v", loaded->MetricsListen, at.error());
      co_return 1;
    }
    metricsAt = *at;
  }
  // Stored reports from before this moment are the ones live fills have not yet counted.
  const int64_t processStartNs = clock().wallNs();
  auto svc = std::make_shared<Service>(ex, std::move(*loaded), processStartNs);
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
  venue::budget().setLimit(cfg.RequestWeightPerMinute);

  StopSignal& stop = svc->stop;
  // However the run ends, the tasks already started (the endpoint, the watchdog) end with it.
  struct StopAtEnd {
    StopSignal& s;
    ~StopAtEnd() {
      if (!s.stopped()) s.stop();
    }
  } stopAtEnd{stop};
  stop.installSignals();
  // systemd (when it runs the service): the watchdog hears from the loop, and a stop is announced.
  StopSignal::Hook announceStop(stop, [&n = svc->notifier] { n.stopping(); });
  if (!checkOnly) spawn("watchdog", runWatchdog(stop, svc->notifier));
  // The operator's endpoint answers from here on: alive at once, ready once start-up is
  // done and both links are up.
  if (metricsAt && !checkOnly) {
    auto server = net::HttpServer::listen(ex, *metricsAt, [&svc = *svc](std::string_view method, std::string_view path) {
      return answerOperator(svc, method, path);
    });
    if (!server) {
      logf("hyperliquid: metrics: listen on %s: %v", cfg.MetricsListen, server.error());
      co_return 1;
    }
    svc->metrics = std::move(*server);
    const auto local = svc->metrics->local();
    const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    logf("hyperliquid: metrics on http://%s:%d/metrics", host, local.port());
    spawn("metrics", svc->metrics->run(stop));
  }
  if (started) started(stop);
  logf(venue::isMainnetRestURL(cfg.HLRestURL) ? "hyperliquid: signing actions for the main network (source a)"
                                                : "hyperliquid: signing actions for the test network (source b)");

  // Every configured coin's asset index, in list order, from one answer of the universe
  // (it weighs 20 of the request budget); the first failure is fatal.
  const Ctx limit = background(stop).withTimeout(Millis(cfg.RequestTimeoutMs));
  Result<std::string> meta;
  if (!cfg.Symbols.empty()) meta = co_await venue::fetchMeta(svc->http, limit, cfg.HLRestURL);  // not in a ?: (GCC 12)
  for (const auto& sym : cfg.Symbols) {
    Result<int64_t> index = std::unexpected(meta ? Error() : meta.error());
    if (meta) {
      std::string universe = *meta;  // read in place
      index = venue::readAssetIndex(universe, sym.Coin);
    }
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
    svc.hub.set(up);
    svc.notifier.links(svc.hub.up, svc.venue.up);
  };
  stream.onLink = [&svc = *svc](bool up) {
    svc.venue.set(up);
    svc.notifier.links(svc.hub.up, svc.venue.up);
  };
  svc->startupDone = true;
  svc->notifier.startupDone();

  // The stream starts last, once every queue it delivers to exists.
  spawn("venue stream", stream.run());
  if (cfg.DeadManSwitchSeconds > 0)
    for (const auto& a : svc->accounts)
      spawn("dead-man switch " + a->id, a->mgr->runDeadManSwitch(stop, [&svc = *svc] { return svc.hub.up; }));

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
