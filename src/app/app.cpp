#include "app/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/cli.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/stop.hpp"
#include "hub/conn.hpp"
#include "venue/info.hpp"
#include "venue/signing.hpp"
#include "venue/stream.hpp"

namespace hl::app {

awaitable<int> run(std::string configPath) {
  auto ex = co_await asio::this_coro::executor;

  auto loaded = config::loadConfig(configPath);
  if (!loaded) {
    logf("hyperliquid: config: %v", loaded.error());
    co_return 1;
  }
  const config::Config cfg = std::move(*loaded);
  logf("hyperliquid: venue=%s symbols=%d slippage=%.1f%%", cfg.Venue, cfg.Symbols.size(), cfg.SlippagePct);

  StopSignal stop(ex);
  stop.installSignals();

  logf(venue::isMainnetRestURL(cfg.HLRestURL) ? "hyperliquid: signing actions for the main network (source a)"
                                                : "hyperliquid: signing actions for the test network (source b)");

  // Every configured coin's asset index, in list order; the first failure is fatal.
  net::HttpClient http(ex);
  std::map<std::string, int64_t> assets;
  for (const auto& sym : cfg.Symbols) {
    auto index = co_await venue::fetchAssetIndex(http, background(stop), cfg.HLRestURL, sym.Coin);
    if (!index) {
      logf("hyperliquid: asset index for %s: %v", sym.Coin, index.error());
      co_return 1;
    }
    assets[sym.Coin] = *index;
    logf("hyperliquid: %s asset index = %d", sym.Coin, *index);
  }

  // One book queue per coin; a coin listed twice keeps the later entry's.
  std::map<std::string, std::unique_ptr<Queue<venue::L2Book>>> bookQueues;
  for (const auto& sym : cfg.Symbols)
    bookQueues[sym.Coin] = std::make_unique<Queue<venue::L2Book>>(ex, venue::kBookQueueCapacity);

  hub::hlConn hubConn(ex, cfg, stop);

  venue::hlWS stream(cfg, &hubConn.send, stop);
  for (const auto& sym : cfg.Symbols) stream.subscribeL2Book(sym.Coin, *bookQueues[sym.Coin]);

  // Account assembly, route seed, reconciliation and fee-ledger seed.
  // Routes manager and market relays.

  // The stream starts last, once every queue it delivers to exists.
  asio::co_spawn(ex, stream.run(), asio::detached);

  // From here the main task belongs to the hub link until the stop signal.
  co_await hubConn.reconnectLoop();

  logf("hyperliquid: stopped");
  stop.releaseSignals();
  co_return 0;
}

int main(int argc, char** argv) {
  auto cl = parseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (cl.exitStatus >= 0) {
    std::fputs(cl.message.c_str(), stderr);
    return cl.exitStatus;
  }
  asio::io_context ioc(1);
  int status = 1;
  asio::co_spawn(ioc, run(cl.configPath), [&](std::exception_ptr e, int s) {
    status = e ? 1 : s;
    ioc.stop();
  });
  ioc.run();
  // Whatever other tasks still hold is abandoned: the process ends here.
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace hl::app
