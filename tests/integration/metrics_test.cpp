// The operator's endpoint of the running service: health, readiness through a hub
// outage, the counters of what it did (checked by Prometheus's own tools), and a real
// Prometheus server scraping it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/clock.hpp"
#include "net/http.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace hl {
namespace {

using namespace std::chrono_literals;

constexpr const char* kListen = "metrics_listen: 127.0.0.1:0\n";

// Each test runs in a process of its own: this is about when it started.
const double kProcessStarted = double(hl::clock().wallNs()) / 1e9;

// The endpoint's base URL, from the service's line that names it.
std::string endpointOf(const test::LogCapture& log) {
  const std::string_view mark = "hyperliquid: metrics on ";
  for (const auto& l : log.lines)
    if (auto at = l.find(mark); at != std::string::npos) {
      std::string url = l.substr(at + mark.size());
      return url.substr(0, url.rfind("/metrics"));
    }
  return {};
}

// A sample's value from an exposition; -1 when the series is not there.
double valueOf(const std::string& text, const std::string& series) {
  const std::string key = "\n" + series + " ";
  auto at = ("\n" + text).find(key);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + key.size() - 1));
}

struct Getter {
  net::HttpClient http;
  StopSignal stop;
  explicit Getter(const asio::any_io_executor& ex) : http(ex), stop(ex) {}
  awaitable<net::HttpResponse> operator()(std::string url) {
    auto r = co_await http.get(background(stop).withTimeout(5s), std::move(url));
    co_return r ? std::move(*r) : net::HttpResponse{};
  }
};

TEST(Metrics, TheEndpointTellsHealthAndWhatTheServiceDid) {
  test::ServiceUnderTest s(std::string("accounts:\n  - {account_id: a1, private_key_hex: ") + test::kKeyA +
                               "}\n  - {account_id: a2, private_key_hex: " + test::kKeyB + "}\n",
                           "  - {coin: BTC, symbol: BTC-USDC}\n", kListen);
  Getter get(s.ioc.get_executor());
  std::string metrics, promtool;
  int promtoolStatus = -1;
  s.exch.infoDelayMs["meta"] = 1000;  // holds start-up at the coins' asset indexes
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    // Alive while start-up is under way, and not ready.
    EXPECT_TRUE(co_await test::eventually([&] { return !endpointOf(s.log).empty(); }));
    const std::string base = endpointOf(s.log);
    auto live = co_await get(base + "/livez");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, "ok\n");
    auto starting = co_await get(base + "/readyz");
    EXPECT_EQ(starting.status, 503);
    EXPECT_EQ(starting.body, "not ready: start-up not done\n");
    EXPECT_EQ(s.log.count("asset index ="), 0u);

    EXPECT_TRUE(co_await s.up());
    auto ready = co_await get(base + "/readyz");
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ((co_await get(base + "/nothing")).status, 404);

    // One order rests and is filled by the other account's order, which fills on arrival.
    s.exch.pushBook("BTC");
    s.command("o1", "a1", R"("side":"buy","qty":1,"price":100)");
    EXPECT_TRUE(co_await s.report("order.perp.BTC-USDC.o1.open"));
    s.command("o2", "a2", R"("side":"sell","qty":1,"price":100)");
    EXPECT_TRUE(co_await s.published("order.perp.BTC-USDC.o1.filled", R"("status":"filled")"));
    EXPECT_TRUE(co_await s.published("order.perp.BTC-USDC.o2.filled", R"("status":"filled")"));
    // A command refused: a cancel of an order nobody tracks.
    s.command("o3", "a1", R"("side":"buy","qty":1,"price":100)", "order.perp.BTC-USDC.o3.cancel");
    EXPECT_TRUE(co_await s.report("order.perp.BTC-USDC.o3.exception"));
    // Order reports count as sent once the hub confirms them (a pong to a ping after them).
    for (int i = 0; i < 50; ++i) {
      metrics = (co_await get(base + "/metrics")).body;
      if (valueOf(metrics, R"(hyperliquid_envelopes_sent_total{kind="order_report"})") == 6) break;
      co_await test::eventually([] { return false; }, 20ms);
    }

    // The hub goes away: not ready, and says why; back, and the reconnect is counted.
    s.hub.refuseNextUpgrade(503, 1000);
    s.hub.dropConnections();
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("reconnecting in") > 0; }));
    auto down = co_await get(base + "/readyz");
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.body, "not ready: hub link down\n");
    auto downMetrics = (co_await get(base + "/metrics")).body;
    EXPECT_EQ(valueOf(downMetrics, R"(hyperliquid_link_up{link="hub"})"), 0);
    EXPECT_EQ(valueOf(downMetrics, "hyperliquid_ready"), 0);
    s.hub.refuseNextUpgrade(0, 0);
    EXPECT_TRUE(co_await test::eventually([&] { return s.log.count("corvane: connected") == 2; }));
    EXPECT_EQ((co_await get(base + "/readyz")).status, 200);
    auto after = (co_await get(base + "/metrics")).body;
    EXPECT_EQ(valueOf(after, R"(hyperliquid_link_reconnects_total{link="hub"})"), 1);
    EXPECT_EQ(valueOf(after, R"(hyperliquid_link_reconnects_total{link="exchange"})"), 0);
  });

  const std::pair<std::string, double> expected[] = {
      {R"(hyperliquid_orders_total{account="a1",outcome="placed"})", 1},
      {R"(hyperliquid_orders_total{account="a1",outcome="rested"})", 1},
      {R"(hyperliquid_orders_total{account="a1",outcome="filled"})", 1},
      {R"(hyperliquid_orders_total{account="a1",outcome="refused"})", 1},
      {R"(hyperliquid_orders_total{account="a1",outcome="cancelled"})", 0},
      {R"(hyperliquid_orders_total{account="a2",outcome="placed"})", 1},
      {R"(hyperliquid_orders_total{account="a2",outcome="rested"})", 0},
      {R"(hyperliquid_orders_total{account="a2",outcome="filled"})", 1},
      {R"(hyperliquid_fills_total{account="a1"})", 1},
      {R"(hyperliquid_fills_total{account="a2"})", 1},
      // Both placements wrote their request; the refused cancel never reached the exchange.
      {R"(hyperliquid_command_write_seconds_count{account="a1"})", 1},
      {R"(hyperliquid_command_write_seconds_count{account="a2"})", 1},
      // relaying, open, filled; relaying, filled; exception.
      {R"(hyperliquid_envelopes_sent_total{kind="order_report"})", 6},
      {R"(hyperliquid_outbound_queue_depth{lane="order"})", 0},
      {R"(hyperliquid_link_up{link="hub"})", 1},
      {R"(hyperliquid_link_up{link="exchange"})", 1},
      {"hyperliquid_ready", 1},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(valueOf(metrics, series), value) << series << "\n" << metrics;
  EXPECT_GE(valueOf(metrics, R"(hyperliquid_venue_request_seconds_count{action="place"})"), 2);
  EXPECT_GE(valueOf(metrics, R"(hyperliquid_envelopes_sent_total{kind="market_data"})"), 2);  // snapshot, ticker
  const double bookAge = valueOf(metrics, R"(hyperliquid_book_age_seconds{coin="BTC"})");
  EXPECT_GE(bookAge, 0);
  EXPECT_LT(bookAge, 30);
  EXPECT_GT(valueOf(metrics, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(valueOf(metrics, "process_open_fds"), 3);
  // This process's start (the kernel counts in ticks of 10 ms, the boot time in whole
  // seconds), a little before its static initialisers ran, and not the machine's boot
  // (which was minutes before any test, after the build).
  const double started = valueOf(metrics, "process_start_time_seconds");
  EXPECT_LE(started, kProcessStarted + 1.0);
  EXPECT_GE(started, kProcessStarted - 30.0);
  // No secret and no order id in what anyone who reaches the endpoint can read.
  EXPECT_EQ(metrics.find(test::kKeyA), std::string::npos);
  EXPECT_EQ(metrics.find("o1"), std::string::npos);

  // Prometheus's own linter accepts the exposition.
  const std::string file = s.dir.write("metrics.txt", metrics);
  promtoolStatus = std::system(("promtool check metrics < " + file + " > " + file + ".out 2>&1").c_str());
  std::ifstream out(file + ".out");
  promtool.assign(std::istreambuf_iterator<char>(out), {});
  EXPECT_EQ(promtoolStatus, 0) << promtool;
}

// A free port on loopback for a process the test starts.
unsigned short freePort(asio::io_context& ioc) {
  net::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(Metrics, APrometheusServerScrapesTheService) {
  ASSERT_EQ(::access("/usr/bin/prometheus", X_OK), 0) << "prometheus is missing: scripts/setup installs it";
  test::ServiceUnderTest s(std::string("accounts:\n  - {account_id: a1, private_key_hex: ") + test::kKeyA +
                               "}\n  - {account_id: a2, private_key_hex: " + test::kKeyB + "}\n",
                           "  - {coin: BTC, symbol: BTC-USDC}\n", kListen);
  Getter get(s.ioc.get_executor());
  const unsigned short promPort = freePort(s.ioc);
  std::optional<test::Process> prometheus;
  std::string answer;
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await s.up());
    const std::string target = endpointOf(s.log).substr(std::string("http://").size());
    const std::string config = s.dir.write("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                                             "scrape_configs:\n  - job_name: hyperliquid\n"
                                                             "    static_configs:\n      - targets: ['" + target + "']\n");
    prometheus.emplace(std::vector<std::string>{
        "/usr/bin/prometheus", "--config.file=" + config, "--storage.tsdb.path=" + (s.dir.path() / "tsdb").string(),
        "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"});

    s.command("o1", "a1", R"("side":"buy","qty":1,"price":100)");
    EXPECT_TRUE(co_await s.report("order.perp.BTC-USDC.o1.open"));
    s.command("o2", "a2", R"("side":"sell","qty":1,"price":100)");
    EXPECT_TRUE(co_await s.published("order.perp.BTC-USDC.o1.filled", R"("status":"filled")"));

    // Asked through Prometheus's HTTP API until a scrape after the fill has been stored.
    const std::string query = "http://127.0.0.1:" + std::to_string(promPort) +
                              "/api/v1/query?query=hyperliquid_orders_total%7Baccount%3D%22a1%22%2C"
                              "outcome%3D%22filled%22%7D";
    asio::steady_timer pause(s.ioc);
    for (auto end = SteadyClock::now() + 60s; SteadyClock::now() < end;) {
      answer = (co_await get(query)).body;
      if (answer.find(R"("value":[)") != std::string::npos && answer.find(R"(,"1"]})") != std::string::npos) break;
      pause.expires_after(250ms);
      co_await pause.async_wait(kUseTuple);
    }
  });
  EXPECT_NE(answer.find(R"("job":"hyperliquid")"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"(,"1"]})"), std::string::npos) << answer << (prometheus ? prometheus->err() : "");
  if (prometheus) {
    prometheus->signal(SIGTERM);
    EXPECT_EQ(prometheus->wait(), 0) << prometheus->err();
  }
}

}  // namespace
}  // namespace hl
