#pragma once
// The whole service in-process, on one event loop with the sandbox hub and simulated
// exchange, configured with two accounts by default.

#include <functional>

#include "app/app.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "positions/funding.hpp"
#include "sandbox/exchange.hpp"
#include "sandbox/hub.hpp"
#include "support/env.hpp"
#include "support/loop.hpp"

namespace hl::test {

inline constexpr const char* kKeyA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr const char* kKeyB = "1123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline std::string lowerAddress(const char* key) { return "0x" + toHex(config::keyFromHex(key)->address); }

struct ServiceUnderTest {
  asio::io_context ioc;
  sandbox::Hub hub{ioc.get_executor()};
  sandbox::Exchange exch{ioc.get_executor()};
  TempDir dir;
  LogCapture log;
  std::string configPath;
  StopSignal* stop = nullptr;
  bool ended = false;

  explicit ServiceUnderTest(std::string accounts = std::string("accounts:\n  - {account_id: a1, private_key_hex: ") +
                                                   kKeyA + "}\n  - {account_id: a2, private_key_hex: " + kKeyB + "}\n",
                            std::string symbols = "  - {coin: BTC, symbol: BTC-USDC}\n", std::string extra = {}) {
    positions::processFundingStore().clear();  // process-wide: nothing from an earlier test
    exch.addAccount(lowerAddress(kKeyA));
    exch.addAccount(lowerAddress(kKeyB));
    configPath = dir.write("c.yml", "name: svc\nvenue: perp\ncorvane_ws_url: " + hub.wsURL() + "\nhl_rest_url: " +
                                        exch.restURL() + "\nhl_ws_url: " + exch.wsURL() +
                                        "\nreconnect_base_ms: 20\n" + extra + "symbols:\n" + symbols + accounts);
    start();
  }
  ~ServiceUnderTest() {
    if (stop) stop->stop();
    ioc.run_for(std::chrono::milliseconds(200));
  }
  // Starts the service (again, after stopAndWait: a restart against the same peers).
  void start() {
    ended = false;
    asio::co_spawn(ioc, app::run(configPath, [this](StopSignal& s) { stop = &s; }),
                   [this](std::exception_ptr, int) {
                     // The service's stop signal may be gone with it (a start that failed).
                     ended = true;
                     stop = nullptr;
                   });
  }
  awaitable<bool> stopAndWait() {
    if (stop) stop->stop();
    co_return co_await eventually([&] { return ended; });
  }
  // Both links up, n times over the life of the test.
  awaitable<bool> up(size_t n = 1) {
    co_return co_await eventually([this, n] {
      return log.count("corvane: connected") == n && log.count("hl_ws: connected") == n;
    });
  }
  void command(const std::string& orderID, const std::string& account, const std::string& fields,
               const std::string& topic = {}) {
    hub::Envelope e;
    e.ID = hub::newID();
    e.Type = "order";
    e.Version = "1.1";
    e.Topic = topic.empty() ? "order.perp.BTC-USDC." + orderID : topic;
    e.Payload.text = R"({"order_id":")" + orderID + R"(","account_id":")" + account +
                     R"(","symbol":"BTC-USDC","status":"new",)" + fields + "}";
    hub.inject(e);
  }
  awaitable<std::optional<hub::Envelope>> report(std::string topic) {
    // Named first: GCC 12 destroys a converted temporary twice inside a co_await.
    std::function<bool(const hub::Envelope&)> match = [topic](const hub::Envelope& e) { return e.Topic == topic; };
    co_return co_await hub.waitPublished(match, std::chrono::seconds(10));
  }
  // The first envelope published from index `from` on whose topic and payload match.
  awaitable<std::optional<hub::Envelope>> published(std::string topic, std::string needle, size_t from = 0,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::function<bool(const hub::Envelope&)> match = [topic, needle](const hub::Envelope& e) {
      return e.Topic == topic && e.Payload.text.find(needle) != std::string::npos;
    };
    co_return co_await hub.waitPublished(match, limit, from);
  }
};

inline hub::OrderPayload orderPayload(const std::optional<hub::Envelope>& e) {
  if (!e) return {};
  return json::decodeAs<hub::OrderPayload>(e->Payload.text).value_or(hub::OrderPayload{});
}

}  // namespace hl::test
