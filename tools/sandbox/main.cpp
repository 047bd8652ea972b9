// The sandbox as a program: a local hub (and, beside it, the simulated exchange) for
// demos and benchmarks. Prints the addresses it serves, then runs until interrupted.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "hub.hpp"

int main(int argc, char** argv) {
  unsigned short port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "-port") port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
  boost::asio::io_context ioc(1);
  sandbox::Hub hub(ioc.get_executor(), nullptr, port);
  std::printf("hub %s\n", hub.wsURL().c_str());
  std::fflush(stdout);
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { ioc.stop(); });
  ioc.run();
  return 0;
}
