// The sandbox as a program: a local hub and a simulated exchange for demos and
// benchmarks. Prints the addresses it serves, then runs until interrupted. The
// exchange accepts every validly signed action and streams a BTC book each second.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "exchange.hpp"
#include "hub.hpp"

namespace {

hl::awaitable<void> books(sandbox::Exchange& exch, boost::asio::steady_timer& timer) {
  for (int i = 0;; ++i) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(hl::kUseTuple);
    if (ec) co_return;
    exch.pushBook("BTC");
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "-port") port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
  boost::asio::io_context ioc(1);
  sandbox::Hub hub(ioc.get_executor(), nullptr, port);
  sandbox::Exchange exch(ioc.get_executor());
  exch.acceptAnySigner = true;
  exch.addLiquidity("BTC", true, 64000, 2);
  exch.addLiquidity("BTC", true, 63990, 5);
  exch.addLiquidity("BTC", false, 64010, 1.5);
  exch.addLiquidity("BTC", false, 64020, 4);
  std::printf("hub %s\nexchange %s\nstream %s\n", hub.wsURL().c_str(), exch.restURL().c_str(), exch.wsURL().c_str());
  std::fflush(stdout);
  boost::asio::steady_timer timer(ioc);
  boost::asio::co_spawn(ioc, books(exch, timer), boost::asio::detached);
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { ioc.stop(); });
  ioc.run();
  return 0;
}
