// The sandbox as a program: a local hub and a simulated exchange for demos and
// benchmarks. Prints the addresses it serves, then runs until interrupted. The
// exchange accepts every validly signed action and each second streams every coin's
// book and the clearinghouse state of every account holding a position.
//
//   sandbox [-port N] [-coins BTC,ETH,...] [-routes FILE] [-position ADDRESS,COIN,SIZE]...
//
// -routes serves FILE (a JSON array of routes) as the hub's route list; -position gives
// an account a signed position size at start.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "exchange.hpp"
#include "hub.hpp"

namespace {

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

hl::awaitable<void> tick(sandbox::Exchange& exch, const std::vector<std::string>& coins,
                         boost::asio::steady_timer& timer) {
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(hl::kUseTuple);
    if (ec) co_return;
    for (const auto& c : coins) exch.pushBook(c);
    exch.pushStates();
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  std::vector<std::string> coins{"BTC", "ETH"};
  std::string routes;
  std::vector<std::vector<std::string>> positions;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-port") {
      port = static_cast<unsigned short>(std::atoi(value.c_str()));
    } else if (flag == "-coins") {
      coins = split(value);
    } else if (flag == "-routes") {
      std::ifstream in(value);
      routes.assign(std::istreambuf_iterator<char>(in), {});
    } else if (flag == "-position") {
      positions.push_back(split(value));
    } else {
      std::fprintf(stderr, "sandbox: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  boost::asio::io_context ioc(1);
  sandbox::Hub hub(ioc.get_executor(), nullptr, port);
  sandbox::Exchange exch(ioc.get_executor(), coins);
  exch.acceptAnySigner = true;
  if (!routes.empty()) hub.setRoutes(routes);
  for (const auto& p : positions)
    if (p.size() == 3) exch.setPosition(p[0], p[1], std::atof(p[2].c_str()));
  // Every coin gets a small book around its own price level.
  for (size_t i = 0; i < coins.size(); ++i) {
    const double mid = i == 0 ? 64005 : 100.0 * static_cast<double>(i + 1);
    exch.addLiquidity(coins[i], true, mid - 5, 2);
    exch.addLiquidity(coins[i], true, mid - 15, 5);
    exch.addLiquidity(coins[i], false, mid + 5, 1.5);
    exch.addLiquidity(coins[i], false, mid + 15, 4);
  }
  std::printf("hub %s\nexchange %s\nstream %s\n", hub.wsURL().c_str(), exch.restURL().c_str(), exch.wsURL().c_str());
  std::fflush(stdout);
  boost::asio::steady_timer timer(ioc);
  boost::asio::co_spawn(ioc, tick(exch, coins, timer), boost::asio::detached);
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { ioc.stop(); });
  ioc.run();
  return 0;
}
