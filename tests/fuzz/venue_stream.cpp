// One message of the exchange's stream, handed to the client as it arrives: every
// channel with a subscriber decodes into its record and reaches its queue.

#include "fuzz.hpp"
#include "positions/funding.hpp"
#include "venue/stream.hpp"

using namespace hl;

namespace {

struct Client {
  asio::io_context ioc;
  // The signal and the queues take their executor from ioc, so ioc must stay declared before them.
  StopSignal stop{ioc.get_executor()};
  config::Config cfg = config::defaults();
  venue::hlWS ws{cfg, nullptr, stop};
  positions::fundingStore funding;
  Queue<venue::L2Book> books{ioc.get_executor(), venue::kBookQueueCapacity};
  Queue<std::vector<venue::WsOrder>> orders{ioc.get_executor(), 4};
  Queue<venue::WsUserFills> fills{ioc.get_executor(), 4};
  Queue<venue::WsWebData2> states{ioc.get_executor(), 4};
  Queue<venue::WsSpotState> spot{ioc.get_executor(), 4};

  Client() {
    cfg.Symbols = {{"BTC", "BTC-USD"}, {"ETH", "ETH-USD"}};
    for (const char* coin : {"BTC", "ETH"}) ws.subscribeL2Book(coin, books);
    const std::string wallet = "0x0000000000000000000000000000000000000001";
    ws.subscribeOrderUpdates(wallet, orders);
    ws.subscribeUserFills(wallet, fills);
    ws.subscribeWebData2(wallet, states);
    ws.subscribeSpotState(wallet, spot);
    ws.storeFunding(funding);
  }

  // The client outlives a single input, so its bounded queues (4 entries for all but the books)
  // are emptied after each message; otherwise earlier inputs would fill them and later ones would
  // meet full queues.
  void drain() {
    while (books.tryPop()) {}
    while (orders.tryPop()) {}
    while (fills.tryPop()) {}
    while (states.tryPop()) {}
    while (spot.tryPop()) {}
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quietLog();
  // Built on the first input and kept, so the subscriptions are made once and stored funding
  // carries over from one input to the next.
  static Client c;
  std::string msg(fuzz::asText(data, size));
  c.ws.dispatch(msg);
  c.drain();
  // Only BTC-USD and ETH-USD are configured, so no other key may appear however the message names
  // its coin.
  for (const auto& [symbol, f] : c.funding)
    if (symbol != "BTC-USD" && symbol != "ETH-USD") fuzz::invariantBroken("funding stored for an unknown symbol");
  return 0;
}
