#pragma once
// One account's order manager against the simulated exchange, with what it sends. Stream
// events are handed to the fill listener's handlers directly, so each sequence of the
// state tables is exact.

#include "core/json.hpp"
#include "orders/manager.hpp"
#include "sandbox/exchange.hpp"
#include "sandbox/hub.hpp"
#include "support/loop.hpp"

namespace hl::test {

using namespace std::chrono_literals;
using hub::Envelope;
using hub::OrderPayload;

inline constexpr const char* kDeskKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr const char* kBase = "order.perp.BTC-USDC.";

inline hub::OrderPayload payload(const Envelope& e) {
  return json::decodeAs<OrderPayload>(e.Payload.text).value_or(OrderPayload{});
}
inline std::string meta(const Envelope& e, const std::string& key) {
  auto p = payload(e);
  auto it = p.Meta.find(key);
  if (it == p.Meta.end()) return "<absent>";
  if (auto s = it->second.str()) return *s;
  if (auto n = it->second.number()) return std::to_string(static_cast<int64_t>(*n));
  return "<other>";
}

// One account's manager, the simulated exchange, and what the manager sends.
struct Desk {
  asio::io_context ioc;
  sandbox::Exchange exch;
  sandbox::Hub hubSim{ioc.get_executor()};  // the order histories sync and reconciliation read
  config::KeyInfo key = *config::keyFromHex(kDeskKey);
  std::string wallet = "0x" + toHex(key.address);
  config::Config cfg;
  StopSignal stop{ioc.get_executor()};
  net::HttpClient http{ioc.get_executor()};
  std::map<std::string, int64_t> assets;
  std::map<std::string, market::bookStore*> books;
  Queue<orders::feeDelta> fees{ioc.get_executor(), 64};
  hub::Outbound sent{ioc.get_executor()};
  std::unique_ptr<orders::orderManager> mgr;
  test::LogCapture log;

  explicit Desk(std::vector<std::string> coins = {"BTC", "ETH"}) : exch(ioc.get_executor(), coins) {
    exch.addAccount(wallet);
    cfg.Name = "svc";
    cfg.Venue = "perp";
    cfg.HLRestURL = exch.restURL();
    cfg.CorvaneWSURL = hubSim.wsURL();
    cfg.SlippagePct = 3;
    cfg.Symbols = {{"BTC", "BTC-USDC"}};
    for (size_t i = 0; i < coins.size(); ++i) assets[coins[i]] = static_cast<int64_t>(i);
    restart();
  }
  ~Desk() {
    stop.stop();
    ioc.run_for(100ms);
  }
  // A fresh manager: everything the old one tracked is forgotten, as after a restart.
  void restart() {
    mgr = std::make_unique<orders::orderManager>(orders::orderManager::Deps{
        cfg, key.key, wallet, "", "a1", assets, books, &fees, sent, http, nullptr});
    mgr->cancelGrace = Nanos{0};
  }

  awaitable<void> command(std::string topic, std::string fields) {
    Envelope e;
    e.Type = "order";
    e.Topic = std::move(topic);
    e.Payload.text = "{" + fields + "}";
    const std::vector<Envelope> one{std::move(e)};
    co_await burst(one);
  }
  // Commands as the command task takes them when they all wait.
  awaitable<void> burst(const std::vector<Envelope>& envs) {
    co_await mgr->handleAll(stop, envs);
    // A cancel the exchange took ends when the exchange says so: with no stream here,
    // by the status query that follows at once.
    if (mgr->cancelGrace == Nanos{0})
      co_await test::eventually([&] {
        return std::ranges::none_of(mgr->oidMap, [](const auto& o) { return !o.second->cancelledOn.empty(); });
      }, 5000ms);
  }
  // A resting limit buy of qty at price; its venue order id.
  awaitable<int64_t> place(std::string id, double qty = 1, double price = 95) {
    co_await command(kBase + id, R"("order_id":")" + id + R"(","symbol":"BTC-USDC","side":"buy","status":"new","meta":{"desk":"d1"},"qty":)" +
                                     json::encode(qty).value() + R"(,"price":)" + json::encode(price).value());
    auto it = mgr->corvaneMap.find(id);
    co_return it == mgr->corvaneMap.end() ? 0 : it->second;
  }
  // Every report sent so far, taken off the queue.
  std::vector<Envelope> reports() {
    std::vector<Envelope> out;
    while (auto e = sent.tryPop()) out.push_back(std::move(*e));
    return out;
  }
  // Waits for the next report (sync tasks send from a task of their own).
  awaitable<std::optional<Envelope>> nextReport() {
    co_await test::eventually([&] { return sent.size() > 0; }, 5000ms);
    co_return sent.tryPop();
  }
  awaitable<void> fill(int64_t oid, std::string sz, std::string fee = "0", std::string coin = "BTC", int64_t tid = 0) {
    venue::WsFill f;
    f.Tid = tid;
    f.Coin = std::move(coin);
    f.Oid = oid;
    f.Sz = std::move(sz);
    f.Fee = std::move(fee);
    f.FeeToken = "USDC";
    co_await mgr->processUserFill(stop, f);
  }
  awaitable<void> update(int64_t oid, std::string status, std::string sz = "0",
                         std::optional<std::string> cloid = std::nullopt) {
    venue::WsOrder u;
    u.Order.Oid = oid;
    u.Order.Sz = std::move(sz);
    u.Order.Cloid = std::move(cloid);
    u.Status = std::move(status);
    co_await mgr->processFill(stop, u);
  }
  std::vector<orders::feeDelta> feeIncrements() {
    std::vector<orders::feeDelta> out;
    while (auto f = fees.tryPop()) out.push_back(*f);
    return out;
  }
};

inline std::vector<std::string> topicsOf(const std::vector<Envelope>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Topic);
  return out;
}

}  // namespace hl::test
