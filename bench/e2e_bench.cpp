// End to end on loopback: the whole service in-process against the sandbox hub and
// simulated exchange, and the market relay's cost per book.

#include <benchmark/benchmark.h>

#include <algorithm>

#include "app/app.hpp"
#include "core/log.hpp"
#include "market/relay.hpp"
#include "sandbox/exchange.hpp"
#include "sandbox/hub.hpp"
#include "support/env.hpp"
#include "venue/exchange.hpp"
#include "venue/stream.hpp"

namespace {

using namespace hl;
using namespace std::chrono_literals;

// Two benchmarks share one pattern: build everything on a local io_context, feed in a message, and
// take the result out before the next pass. The order benchmark runs the hub, the exchange and the
// service on one thread, so its plain variables need no locking and time passes only while the
// context is being run. The book benchmark never runs its context: it calls the relay's steps
// directly and empties the queues by hand.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// From a new-order envelope leaving the hub to the signed POST reaching the exchange,
// over a kept-alive connection. Reports the median and 99th percentile.
void BM_NewOrderToSignedPost(benchmark::State& state) {
  asio::io_context ioc;
  sandbox::Hub hub(ioc.get_executor());
  sandbox::Exchange exch(ioc.get_executor());
  exch.addAccount("0x" + toHex(config::keyFromHex(kKey)->address));
  test::TempDir dir;
  auto cfg = dir.write("c.yml", "name: bench\nvenue: perp\ncorvane_ws_url: " + hub.wsURL() + "\nhl_rest_url: " +
                                    exch.restURL() + "\nhl_ws_url: " + exch.wsURL() +
                                    "\nsymbols:\n  - {coin: BTC, symbol: BTC-USDC}\nprivate_key_hex: " + kKey + "\n");
  auto previous = setLogSink([](std::string_view) {});
  // Filled in by the started callback, which app::run calls before it opens the hub link, so it is
  // set once the wait below ends.
  StopSignal* stop = nullptr;
  asio::co_spawn(ioc, app::run(cfg, [&](StopSignal& s) { stop = &s; }), asio::detached);
  while (hub.frames.size() < 3 || exch.sessions() == 0) ioc.run_one_for(100ms);

  std::vector<double> micros;
  TimePoint sent{};
  bool arrived = false;
  // Installed only after both links are up, so requests made during start-up add no samples.
  exch.onExchangeRequest = [&] {
    micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - sent).count());
    arrived = true;
  };
  int n = 0;
  for (auto _ : state) {
    hub::Envelope e;
    const std::string id = "b" + std::to_string(n);
    e.Type = "order";
    e.Topic = "order.perp.BTC-USDC." + id;
    // The id is new on each pass, while the price cycles from 1000 to 1499: n = 501 gives b501 at
    // 1001.
    e.Payload.text = R"({"order_id":")" + id + R"(","symbol":"BTC-USDC","side":"buy","qty":0.001,"price":)" +
                     std::to_string(1000 + n % 500) + R"(,"status":"new"})";
    ++n;
    arrived = false;
    // Read after the envelope is built, so the percentiles leave out that work, though the
    // benchmark's own time per iteration includes it.
    sent = SteadyClock::now();
    hub.inject(e);
    while (!arrived) ioc.run_one();
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    // With 2000 samples this is index 1980 of the sorted list, and the median is index 1000.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  // The service's coroutines use the hub, the exchange and the context, so they get 100 ms to
  // unwind before those locals are destroyed. The log sink goes back afterwards, which keeps
  // shutdown messages quiet too.
  stop->stop();
  ioc.run_for(100ms);
  setLogSink(std::move(previous));
}
BENCHMARK(BM_NewOrderToSignedPost)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// From a venue l2Book message of 20 levels a side to the two hub envelopes.
void BM_RelayBook20(benchmark::State& state) {
  asio::io_context ioc;
  StopSignal stop(ioc.get_executor());
  config::Config cfg = config::defaults();
  cfg.Venue = "perp";
  venue::hlWS ws(cfg, nullptr, stop);
  Queue<venue::L2Book> books(ioc.get_executor(), 4);
  hub::Outbound send(ioc.get_executor());
  ws.subscribeL2Book("BTC", books);
  market::bookStore store;
  config::SymbolConfig sym{"BTC", "BTC-USDC"};
  std::string msg = R"({"channel":"l2Book","data":{"coin":"BTC","time":1700000000000,"levels":[)";
  for (int side = 0; side < 2; ++side) {
    msg += side ? ",[" : "[";
    // Bids step down from 64000 to 63990.5 and asks step up from 64000.5 to 64010.
    for (int i = 0; i < 20; ++i)
      msg += (i ? "," : "") + std::string(R"({"px":")") + venue::floatToWire(side ? 64000.5 + i * 0.5 : 64000 - i * 0.5) +
             R"(","sz":")" + venue::floatToWire(0.1234 + i) + R"(","n":)" + std::to_string(i + 1) + "}";
    msg += "]";
  }
  msg += "]}}";
  std::string buf;
  for (auto _ : state) {
    buf = msg;
    ws.dispatch(buf);
    // Relies on dispatch having queued the book by the time it returns.
    store.store(std::move(*books.tryPop()));
    auto latest = store.load();
    hub::sendEnv(stop, send, market::buildSnapshot(cfg, sym, *latest));
    hub::sendEnv(stop, send, market::buildTicker(cfg, sym, *latest));
    // Two pops match the two sends, so the outbound queue does not grow from pass to pass.
    benchmark::DoNotOptimize(send.tryPop());
    benchmark::DoNotOptimize(send.tryPop());
  }
}
BENCHMARK(BM_RelayBook20);

}  // namespace
