#include "app/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/cli.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/stop.hpp"
#include "hub/conn.hpp"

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

  // Asset indexes of the configured coins: resolved from the exchange's metadata.
  // Book queues and stores, one per configured coin.

  hub::hlConn hubConn(ex, cfg, stop);

  // The venue stream client and its book subscriptions.
  // Account assembly, route seed, reconciliation and fee-ledger seed.
  // Routes manager, market relays, venue stream client.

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
