// Several service processes against one hub and exchange: each relays its own coins and
// executes only its own accounts' commands, and a process under a name that is connected
// already is refused and keeps trying without disturbing the others.

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "sandbox/exchange.hpp"
#include "sandbox/hub.hpp"
#include "support/env.hpp"
#include "support/loop.hpp"
#include "support/process.hpp"

namespace hl {
namespace {

using namespace std::chrono_literals;
using hub::Envelope;

constexpr const char* kBin = HL_BINARY;
const std::string kKeys[] = {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                             "1123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                             "2123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};

std::string address(const std::string& key) { return "0x" + toHex(config::keyFromHex(key)->address); }

// True once the process's standard error holds text; never blocks the loop for long.
awaitable<bool> says(test::Process& p, std::string text, std::chrono::milliseconds limit = 15s) {
  co_return co_await test::eventually([&] { return p.waitFor(text, 5ms); }, limit);
}

TEST(Instances, TwoProcessesShareTheHubAndAThirdUnderATakenNameIsRefused) {
  asio::io_context ioc;
  sandbox::Hub hub(ioc.get_executor());
  sandbox::Exchange exch(ioc.get_executor(), {"BTC", "ETH"});
  hub.refuseDuplicateNames = true;
  for (const auto& k : kKeys) exch.addAccount(address(k));
  test::TempDir dir;
  auto config = [&](const std::string& name, const std::string& coin, const std::string& account, const std::string& key) {
    return dir.write(name + "-" + account + ".yml",
                     "name: " + name + "\nvenue: perp\ncorvane_ws_url: " + hub.wsURL() + "\nhl_rest_url: " +
                         exch.restURL() + "\nhl_ws_url: " + exch.wsURL() + "\nreconnect_base_ms: 50\nreconnect_max_ms: 200\n" +
                         "symbols:\n  - {coin: " + coin + ", symbol: " + coin + "-USDC}\naccounts:\n  - {account_id: " +
                         account + ", private_key_hex: " + key + "}\n");
  };
  test::Process desk1({kBin, "-config", config("desk1", "BTC", "a1", kKeys[0])});
  test::Process desk2({kBin, "-config", config("desk2", "ETH", "a2", kKeys[1])});
  std::optional<test::Process> twin;
  auto command = [&](const std::string& id, const std::string& account, const std::string& coin) {
    Envelope e;
    e.ID = hub::newID();
    e.Type = "order";
    e.Version = "1.1";
    e.Topic = "order.perp." + coin + "-USDC." + id;
    e.Payload.text = R"({"order_id":")" + id + R"(","account_id":")" + account + R"(","symbol":")" + coin +
                     R"(-USDC","side":"buy","qty":1,"price":50,"status":"new"})";
    hub.inject(e);
  };
  auto published = [&](std::string topic, std::string source, size_t from = 0) -> awaitable<bool> {
    std::function<bool(const Envelope&)> match = [topic, source](const Envelope& e) {
      return e.Topic == topic && e.Source == source;
    };
    auto found = co_await hub.waitPublished(match, 10s, from);
    co_return found.has_value();
  };
  size_t placements = 0;
  test::runAsync(ioc, [&]() -> awaitable<void> {
    for (auto* p : {&desk1, &desk2}) {
      EXPECT_TRUE(co_await says(*p, "corvane: connected"));
      EXPECT_TRUE(co_await says(*p, "hl_ws: connected"));
    }
    // Each relays its own coin's books.
    exch.pushBook("BTC");
    exch.pushBook("ETH");
    EXPECT_TRUE(co_await published("market.perp.BTC-USDC", "desk1"));
    EXPECT_TRUE(co_await published("market.perp.ETH-USDC", "desk2"));
    // Each account's commands are executed by its own process only.
    command("o1", "a1", "BTC");
    command("o2", "a2", "ETH");
    EXPECT_TRUE(co_await published("order.perp.BTC-USDC.o1.open", "desk1"));
    EXPECT_TRUE(co_await published("order.perp.ETH-USDC.o2.open", "desk2"));
    EXPECT_TRUE(co_await says(desk2, "corvane: no account for account_id=a1"));
    EXPECT_TRUE(co_await says(desk1, "corvane: no account for account_id=a2"));
    placements = exch.exchangeBodies.size();

    // A third process under desk1's name is refused, and keeps trying.
    twin.emplace(std::vector<std::string>{kBin, "-config", config("desk1", "ETH", "a3", kKeys[2])});
    EXPECT_TRUE(co_await says(*twin, "corvane: REJECTED (409): dial refused for service \"desk1\""));
    EXPECT_TRUE(co_await test::eventually([&] {
      twin->waitFor("(a text it never prints)", 5ms);  // reads what came
      size_t n = 0;
      for (size_t at = twin->err().find("REJECTED (409)"); at != std::string::npos;
           at = twin->err().find("REJECTED (409)", at + 1))
        ++n;
      return n >= 3;
    }));
    // The first two go on undisturbed.
    const size_t mark = hub.published.size();
    command("o3", "a1", "BTC");
    EXPECT_TRUE(co_await published("order.perp.BTC-USDC.o3.open", "desk1", mark));
    exch.pushBook("ETH");
    EXPECT_TRUE(co_await published("market.perp.ETH-USDC", "desk2", mark));
  });
  EXPECT_EQ(placements, 2u) << desk1.err() << desk2.err();  // one placement per command: nobody else's account was used
  for (auto* p : {&desk1, &desk2}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->err();
    EXPECT_EQ(p->err().find("reconnecting"), std::string::npos) << p->err();
  }
  if (twin) {
    twin->signal(SIGTERM);
    EXPECT_EQ(twin->wait(), 0);
  }
}

}  // namespace
}  // namespace hl
