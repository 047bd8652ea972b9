// A soak under real network faults: the sandbox hub and simulated exchange in this
// process on fixed ports, the service as a separate process with two accounts and three
// coins, a steady stream of trading through the hub, and a fault schedule drawn from a
// seed: packet loss and silent drops by nftables on the service's ports, the hub refusing
// connections, the exchange stalling, resetting or losing answers, and kill -9 of the
// service (at random, and in the middle of a burst) with a restart. It ends with a quiet
// stretch, a SIGTERM, and the invariants, each printed with its figures.
//
//   soak SERVICE_BINARY OUT_DIR SECONDS SEED [nft]
//
// Run it inside a network namespace of its own (scripts/soak does): the nftables rules
// drop packets on loopback. Without "nft" the network faults are left out.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "exchange.hpp"
#include "hub.hpp"

namespace {

using namespace std::chrono_literals;
using hl::hub::Envelope;
using Clock = std::chrono::steady_clock;

// Fixed, so the nftables rules can name them and a restarted service finds both again from the one
// config file written at the start.
constexpr unsigned short kHubPort = 18080;
constexpr unsigned short kExchangePort = 18081;
const std::array<std::string, 3> kCoins{"BTC", "ETH", "SOL"};
const std::map<std::string, double> kMid{{"BTC", 64000}, {"ETH", 3000}, {"SOL", 150}};
const std::array<std::string, 2> kAccounts{"a1", "a2"};

// Four 64-bit draws, 16 hex digits apiece, make 64 digits; a string keyFromHex rejects is drawn
// again. As the draws come from the seeded generator before anything else uses it, the same seed
// gives the same two keys.
std::string freshKey(std::mt19937_64& rng) {
  for (;;) {
    std::string hex;
    for (int i = 0; i < 4; ++i) {
      char part[17];
      std::snprintf(part, sizeof part, "%016llx", static_cast<unsigned long long>(rng()));
      hex += part;
    }
    if (hl::config::keyFromHex(hex)) return hex;
  }
}

struct Fault {
  double at;        // seconds from the start of trading
  std::string kind;  // loss-hub, loss-exchange, silent-hub, silent-exchange, hub-refuses, exchange-faults, kill, kill-in-burst
  double seconds;   // how long it lasts (network and hub faults)
  int amount;       // loss percent, or the number of exchange faults
};

struct Command {
  Clock::time_point at;
  int64_t wallNs;  // when the hub delivered it, as the service's report times read
  std::string orderID, kind, account;
  int life;
  bool delivered;  // a service session was connected when the hub delivered it
};

struct Life {
  pid_t pid = -1;
  Clock::time_point started, ended;
  int64_t endedNs = std::numeric_limits<int64_t>::max();  // wall time
  long rssStartKb = 0, rssHighKb = 0, rssEndKb = 0;
  int exitStatus = -1;  // -1: killed
};

// Reads the resident size from procfs. The 6 skips "VmRSS:", and atol passes over the blanks and
// stops before the unit, so "VmRSS:   20480 kB" gives 20480. A process that has gone gives 0.
long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

class Soak {
 public:
  Soak(boost::asio::io_context& ioc, std::string binary, std::filesystem::path out, int seconds, uint64_t seed, bool nft)
      : ioc_(ioc),
        hub_(ioc.get_executor(), nullptr, kHubPort),
        exch_(ioc.get_executor(), {kCoins.begin(), kCoins.end()}, kExchangePort),
        binary_(std::move(binary)),
        out_(std::move(out)),
        seconds_(seconds),
        seed_(seed),
        nft_(nft),
        rng_(seed) {}

  hl::awaitable<int> run() {
    setUp();
    const double quiet = std::clamp(seconds_ / 6.0, 10.0, 60.0);
    const double trading = std::max(10.0, seconds_ - quiet);
    schedule(trading);
    start();
    if (!co_await connected(30s)) {
      std::printf("soak: the service did not connect; see %s\n", logOf(lives_.size() - 1).c_str());
      co_return 1;
    }
    t0_ = Clock::now();
    trading_ = true;
    boost::asio::co_spawn(ioc_, books(), boost::asio::detached);
    boost::asio::co_spawn(ioc_, rssSampler(), boost::asio::detached);
    boost::asio::co_spawn(ioc_, supervisor(), boost::asio::detached);
    boost::asio::co_spawn(ioc_, trader(), boost::asio::detached);
    co_await faults(trading);
    trading_ = false;
    std::printf("soak: trading done after %.0f s; %zu commands; a quiet %.0f s\n", trading, commands_.size(), quiet);
    std::fflush(stdout);
    // Every fault lifted, the service running, and time for everything to settle.
    setNetwork({});
    hub_.refuseNextUpgrade(503, 0);
    exch_.exchangeFaults.clear();
    if (!running()) start();
    co_await sleep(std::chrono::milliseconds(static_cast<int64_t>(quiet * 1000)));
    co_await stopService();
    quietDone_ = true;
    co_return verdict();
  }

 private:
  void setUp() {
    std::filesystem::create_directories(out_);
    keyA_ = freshKey(rng_);
    keyB_ = freshKey(rng_);
    for (const auto& k : {keyA_, keyB_}) exch_.addAccount("0x" + hl::toHex(hl::config::keyFromHex(k)->address));
    // An outside market maker far from the accounts' prices: market orders fill against it.
    for (const auto& coin : kCoins) {
      // With BTC at 64000 this puts a million on the bid at 62720 and on the ask at 65280. The
      // limit prices step() uses stay within 5 ticks of the middle, 32 for BTC, so they do not
      // reach it.
      exch_.addLiquidity(coin, true, kMid.at(coin) * 0.98, 1e6);
      exch_.addLiquidity(coin, false, kMid.at(coin) * 1.02, 1e6);
    }
    std::string routes = "[";
    for (const auto& account : kAccounts)
      for (const auto& coin : kCoins) {
        if (routes.size() > 1) routes += ",";
        // Both accounts share a coin's topics, so the account_id in a command is what tells them
        // apart; three coins and two accounts make six routes.
        routes += R"({"route_id":"r-)" + coin + "-" + account + R"(","account_id":")" + account + R"(","symbol":")" +
                  coin + R"(-USDC","venue":"perp","taker_fee_percent":0.045,"topics":{"market":"market.perp.)" + coin +
                  R"(-USDC","order":"order.perp.)" + coin + "-USDC\"}}";
      }
    hub_.setRoutes(routes + "]");
    std::ofstream cfg(out_ / "config.yml");
    cfg << "name: soak\nvenue: perp\ncorvane_ws_url: " << hub_.wsURL() << "\nhl_rest_url: " << exch_.restURL()
        << "\nhl_ws_url: " << exch_.wsURL() << "\nreconnect_base_ms: 100\nreconnect_max_ms: 2000\nrequest_timeout_ms: 2000\nsymbols:\n";
    for (const auto& coin : kCoins) cfg << "  - {coin: " << coin << ", symbol: " << coin << "-USDC}\n";
    cfg << "accounts:\n  - {account_id: a1, private_key_hex: " << keyA_ << "}\n  - {account_id: a2, private_key_hex: "
        << keyB_ << "}\n";
    cfg.close();
    std::filesystem::permissions(out_ / "config.yml", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Created once; setNetwork then flushes and refills this chain and leaves the table alone.
    // Traffic over loopback passes the output hook in both directions, so one chain is enough.
    if (nft_) nft("add table inet soak\nadd chain inet soak out { type filter hook output priority 0; }\n");
  }

  // The fault schedule: one event every so often, kinds drawn from the seed.
  void schedule(double trading) {
    const std::array<const char*, 8> kinds{"loss-hub",      "loss-exchange",   "silent-hub", "silent-exchange",
                                           "hub-refuses",   "exchange-faults", "kill",       "kill-in-burst"};
    std::uniform_real_distribution<double> gap(trading / 14, trading / 8);
    const double longest = std::clamp(trading / 8, 15.0, 90.0);
    for (double at = gap(rng_); at < trading - 10; at += gap(rng_)) {
      std::string kind = kinds[rng_() % kinds.size()];
      if (!nft_ && (kind.starts_with("loss") || kind.starts_with("silent"))) kind = "exchange-faults";
      Fault f{at, kind, 0, 0};
      if (kind.starts_with("loss")) f = {at, kind, longest / 2, int(5 + rng_() % 25)};
      // A silent link lasts 60 to 90 s when the run is long enough: past the hub link's
      // 45 s without a pong, and the stream's 25 s.
      const double silent = trading >= 400 ? 60 + 30 * double(rng_() % 100) / 100
                                           : longest * (0.66 + 0.34 * double(rng_() % 100) / 100);
      if (kind.starts_with("silent")) f = {at, kind, silent, 100};
      if (kind == "hub-refuses") f = {at, kind, longest * 0.66, 0};
      if (kind == "exchange-faults") f = {at, kind, 0, int(1 + rng_() % 4)};
      plan_.push_back(f);
    }
    std::ofstream s(out_ / "schedule.txt");
    s << "seed " << seed_ << ", " << seconds_ << " s\n";
    for (const auto& f : plan_) s << f.at << " s  " << f.kind << "  " << f.seconds << " s  " << f.amount << "\n";
  }

  hl::awaitable<void> faults(double trading) {
    std::map<std::string, std::string> active;  // network rules by fault kind
    for (const auto& f : plan_) {
      co_await until(f.at);
      std::printf("soak: %6.1f s  %s%s\n", f.at, f.kind.c_str(),
                  f.seconds > 0 ? (" for " + std::to_string(int(f.seconds)) + " s").c_str() : "");
      std::fflush(stdout);
      if (f.kind.starts_with("loss") || f.kind.starts_with("silent")) {
        const int port = f.kind.ends_with("hub") ? kHubPort : kExchangePort;
        const std::string match = f.amount >= 100 ? "" : " numgen random mod 100 < " + std::to_string(f.amount);
        active[f.kind] = "add rule inet soak out tcp dport " + std::to_string(port) + match + " drop\n" +
                         "add rule inet soak out tcp sport " + std::to_string(port) + match + " drop\n";
        setNetwork(active);
        // Commands the hub delivers into a silently dead link are lost with it: from now
        // on only a session opened later counts, once the service has one.
        if (f.kind == "silent-hub") {
          hubLinkDead_ = true;
          liveSince_ = hub_.sessionsOpened();
        }
        boost::asio::co_spawn(ioc_, lift(f.seconds, [this, &active, kind = f.kind] {
          active.erase(kind);
          setNetwork(active);
        }), boost::asio::detached);
      } else if (f.kind == "hub-refuses") {
        hub_.refuseNextUpgrade(503, 1'000'000);
        hub_.dropConnections();
        boost::asio::co_spawn(ioc_, lift(f.seconds, [this] { hub_.refuseNextUpgrade(503, 0); }), boost::asio::detached);
      } else if (f.kind == "exchange-faults") {
        using F = sandbox::Exchange::Fault;
        for (int i = 0; i < f.amount; ++i) {
          const int k = int(rng_() % 5);
          F fault{k == 0 ? F::Hang : k == 1 ? F::Delay : k == 2 ? F::Reset : k == 3 ? F::Garble : F::Gateway,
                  rng_() % 4 != 0, 3000, 504};
          exch_.exchangeFaults.push_back(fault);
        }
      } else if (f.kind == "kill") {
        co_await kill();
      } else if (f.kind == "kill-in-burst") {
        for (int i = 0; i < 20; ++i) step();
        co_await sleep(std::chrono::milliseconds(5 + rng_() % 40));
        co_await kill();
      }
    }
    co_await until(trading);
    // Faults still running end with the trading.
    active.clear();
    setNetwork(active);
  }

  // Runs beside faults, so a fault's length does not hold up the next one. Once trading is over fn
  // is skipped, as faults and run clear the network rules and refusals themselves.
  hl::awaitable<void> lift(double seconds, std::function<void()> fn) {
    co_await sleep(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
    if (trading_) fn();
  }

  // Takes the full set of rules that should hold, not a change; an empty map lifts them all. nft
  // applies a script as one transaction, so no packet slips through between the flush and the new
  // rules.
  void setNetwork(const std::map<std::string, std::string>& rules) {
    if (!nft_) return;
    std::string script = "flush chain inet soak out\n";
    for (const auto& [kind, r] : rules) script += r;
    nft(script);
  }

  static void nft(const std::string& script) {
    if (FILE* p = ::popen("nft -f -", "w")) {
      std::fwrite(script.data(), 1, script.size(), p);
      if (::pclose(p) != 0) std::printf("soak: nft refused:\n%s", script.c_str());
    }
  }

  hl::awaitable<void> kill() {
    if (!running()) co_return;
    Life& life = lives_.back();
    life.rssEndKb = rssKb(life.pid);
    ::kill(life.pid, SIGKILL);
    ::waitpid(life.pid, nullptr, 0);
    life.ended = Clock::now();
    life.endedNs = hl::clock().wallNs();
    life.pid = -1;
    co_await sleep(std::chrono::milliseconds(500 + rng_() % 2500));
    start();
  }

  // Steady trading on both accounts and every coin, with a burst of 20 now and then.
  hl::awaitable<void> trader() {
    while (trading_) {
      // One round in 60 on average is a burst; the pause of 40 to 119 ms between rounds keeps
      // about a dozen rounds a second.
      const int burst = rng_() % 60 == 0 ? 20 : 1;
      for (int i = 0; i < burst; ++i) step();
      co_await sleep(std::chrono::milliseconds(40 + rng_() % 80));
    }
  }

  // One draw from 0 to 99 picks the action: 40 percent resting orders, 15 an outside trade, 10
  // cancel, 7 reprice, 7 resize, 6 expiry, 5 market and 10 crossing orders. An empty list forces a
  // resting order, so the branches that pick an id have one to pick.
  void step() {
    const int n = ++steps_;
    const std::string& account = kAccounts[rng_() % 2];
    const std::string& coin = kCoins[rng_() % 3];
    const double mid = kMid.at(coin), tick = mid / 10000;
    const int r = int(rng_() % 100);
    // Fills do not remove ids, so a cancel or an amendment may name an order that has already
    // ended.
    auto& mine = open_[account + "/" + coin];
    if (r < 40 || mine.empty()) {
      // A resting order a few ticks off the middle; some cross the other account's.
      const bool buy = rng_() % 2 == 0;
      const double px = mid + (buy ? -1 : 1) * tick * double(1 + rng_() % 5);
      const double qty = double(1 + rng_() % 20) / 100;
      const std::string id = "s" + std::to_string(n);
      command(account, coin, id, "", "new", fields(coin, buy ? "buy" : "sell", qty, px));
      mine.push_back(id);
    } else if (r < 55) {
      // An outside trader takes what rests at the middle's side, in part.
      exch_.takeLiquidity(coin, rng_() % 2 == 0, mid, double(1 + rng_() % 30) / 100);
    } else if (r < 65) {
      const std::string id = take(mine);
      command(account, coin, id, ".cancel", "cancel", R"("symbol":")" + coin + R"(-USDC")");
    } else if (r < 72) {
      const std::string id = mine[rng_() % mine.size()];
      command(account, coin, id, ".reprice", "reprice",
              R"("symbol":")" + coin + R"(-USDC","meta":{"new_price":)" + hl::json::encode(mid - tick * double(1 + rng_() % 5)).value() + "}");
    } else if (r < 79) {
      const std::string id = mine[rng_() % mine.size()];
      command(account, coin, id, ".resize", "resize",
              R"("symbol":")" + coin + R"(-USDC","meta":{"new_qty":)" + hl::json::encode(double(1 + rng_() % 20) / 100).value() + "}");
    } else if (r < 85) {
      const std::string id = take(mine);
      command(account, coin, id, "", "expiry", R"("symbol":")" + coin + R"(-USDC")", "expiry.perp." + coin + "-USDC");
    } else if (r < 90) {
      const bool buy = rng_() % 2 == 0;
      command(account, coin, "m" + std::to_string(n), "", "market", fields(coin, buy ? "buy" : "sell", 0.01, 0));
    } else {
      // Crosses whatever the other account rests near the middle.
      const bool buy = rng_() % 2 == 0;
      const std::string id = "x" + std::to_string(n);
      // 3 ticks past the middle: a BTC buy at 64019.2 meets sells resting 1 to 3 ticks up, and
      // rests itself if there are none.
      command(account, coin, id, "", "new", fields(coin, buy ? "buy" : "sell", 0.05, mid + (buy ? 3 : -3) * tick));
      mine.push_back(id);
    }
    if (mine.size() > 30) mine.erase(mine.begin());
  }

  // Needs a non-empty list, as it divides by the size. Removing the id means a cancelled or
  // expired order gets no further command.
  std::string take(std::vector<std::string>& ids) {
    const size_t i = rng_() % ids.size();
    std::string id = ids[i];
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
    return id;
  }

  static std::string fields(const std::string& coin, const std::string& side, double qty, double px) {
    return R"("symbol":")" + coin + R"(-USDC","side":")" + side + R"(","qty":)" + hl::json::encode(qty).value() +
           R"(,"price":)" + hl::json::encode(px).value();
  }

  void command(const std::string& account, const std::string& coin, const std::string& id, const std::string& suffix,
               const std::string& kind, const std::string& rest, std::string topic = "") {
    Envelope e;
    e.ID = hl::hub::newID();
    e.Type = "order";
    e.Version = "1.1";
    e.Topic = (topic.empty() ? "order.perp." + coin + "-USDC" : topic) + suffix;
    e.Payload.text = R"({"order_id":")" + id + R"(","account_id":")" + account + R"(",)" +
                     (kind == "new" || kind == "market" ? R"("status":"new",)" : "") + rest + "}";
    // Delivered when the hub wrote it to a session subscribed to its topic of a live link
    // (after a silent stretch the hub may still write into the link the service left).
    const bool delivered = hub_.inject(e, hubLinkDead_ ? liveSince_ : 0) > 0 && running();
    if (delivered) hubLinkDead_ = false;
    commands_.push_back({Clock::now(), hl::clock().wallNs(), id, kind, account, int(lives_.size()) - 1, delivered});
  }

  hl::awaitable<void> books() {
    while (!quietDone_) {
      for (const auto& coin : kCoins) exch_.pushBook(coin);
      co_await sleep(200ms);
    }
  }

  hl::awaitable<void> rssSampler() {
    while (!quietDone_) {
      if (running()) {
        Life& life = lives_.back();
        const long kb = rssKb(life.pid);
        // The baseline waits 5 s so that memory taken while starting up does not count as growth.
        if (Clock::now() - life.started > 5s && life.rssStartKb == 0) life.rssStartKb = kb;
        life.rssHighKb = std::max(life.rssHighKb, kb);
      }
      co_await sleep(1s);
    }
  }

  void start() {
    Life life;
    life.started = Clock::now();
    const std::string log = logOf(lives_.size());
    // The child replaces itself at once or leaves with 127. _exit skips the exit handlers and
    // stdio flush, which would otherwise write the parent's buffered output a second time.
    life.pid = ::fork();
    if (life.pid == 0) {
      if (!std::freopen(log.c_str(), "w", stderr)) ::_exit(127);
      const std::string config = (out_ / "config.yml").string();
      ::execl(binary_.c_str(), binary_.c_str(), "-config", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    lives_.push_back(life);
  }

  bool running() const { return !lives_.empty() && lives_.back().pid > 0; }
  std::string logOf(size_t life) const { return (out_ / ("service." + std::to_string(life) + ".log")).string(); }
  std::string logText(size_t life) const {
    std::ifstream in(logOf(life));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  hl::awaitable<bool> connected(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      const std::string log = logText(lives_.size() - 1);
      if (log.find("hl_ws: connected") != std::string::npos && log.find("corvane: connected") != std::string::npos)
        co_return true;
      co_await sleep(100ms);
    }
    co_return false;
  }

  // As systemd would: a service that ended by itself (a start that could not reach the
  // exchange ends with status 1) is started again a second later.
  hl::awaitable<void> supervisor() {
    while (!quietDone_) {
      co_await sleep(200ms);
      if (!running() || stopping_) continue;
      Life& life = lives_.back();
      int st = 0;
      if (::waitpid(life.pid, &st, WNOHANG) != life.pid) continue;
      life.exitStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      life.ended = Clock::now();
      life.endedNs = hl::clock().wallNs();
      life.pid = -1;
      ++selfExits_;
      std::printf("soak: the service ended by itself (status %d); started again in 1 s\n", life.exitStatus);
      std::fflush(stdout);
      co_await sleep(1000ms);
      if (!running() && !stopping_) start();
    }
  }

  hl::awaitable<void> stopService() {
    if (!running()) co_return;
    stopping_ = true;
    Life& life = lives_.back();
    life.rssEndKb = rssKb(life.pid);
    ::kill(life.pid, SIGTERM);
    int st = 0;
    const auto signalled = Clock::now();
    while (::waitpid(life.pid, &st, WNOHANG) == 0 && Clock::now() - signalled < 10s) co_await sleep(20ms);
    stopTook_ = Clock::now() - signalled;
    life.exitStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    life.ended = Clock::now();
    life.endedNs = hl::clock().wallNs();
    life.pid = -1;
  }

  // Times count from t0_, so delays do not add up; a moment already past returns at once, as when
  // a kill and restart ran into the next fault.
  hl::awaitable<void> until(double secondsFromStart) {
    const auto at = t0_ + std::chrono::milliseconds(static_cast<int64_t>(secondsFromStart * 1000));
    if (Clock::now() < at) co_await sleep(std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()));
  }

  hl::awaitable<void> sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(ioc_, d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }

  // The invariants, each printed with its figures; 0 when all hold.
  int verdict() {
    int failed = 0;
    auto check = [&](bool ok, const std::string& what) {
      std::printf("soak: %s  %s\n", ok ? "ok    " : "FAILED", what.c_str());
      if (!ok) ++failed;
    };
    // What the hub holds of each order: its reports in order.
    std::map<std::string, std::vector<hl::hub::OrderPayload>> reports;
    std::map<std::string, std::vector<int64_t>> reportTimes;  // each report's envelope time
    std::map<std::string, std::string> orderOfCloid;
    std::ofstream rs(out_ / "reports.jsonl");
    std::set<std::string> seen;  // a report the hub never confirmed goes again under its id
    size_t again = 0;
    for (const auto& e : hub_.published) {
      if (e.Type != "order") continue;
      if (!seen.insert(e.ID).second) {
        ++again;
        continue;
      }
      rs << e.Topic << " " << e.Payload.text << "\n";
      auto p = hl::json::decodeAs<hl::hub::OrderPayload>(e.Payload.text);
      if (!p) continue;
      if (auto c = p->Meta.find("cloid"); c != p->Meta.end() && c->second.str()) orderOfCloid[*c->second.str()] = p->OrderID;
      if (e.Topic.ends_with(".cancelled")) p->Status = "cancelled";
      reports[p->OrderID].push_back(*p);
      reportTimes[p->OrderID].push_back(e.TS);
    }
    // 1 and 2: every order the exchange took, as its latest order under the client order id says.
    std::map<std::string, std::vector<sandbox::Exchange::Record>> byCloid;
    std::ofstream xs(out_ / "exchange.jsonl");
    for (const auto& r : exch_.records()) {
      xs << r.oid << " " << r.user << " " << r.coin << " " << r.cloid.value_or("-") << " " << r.origSz << " "
         << r.filled << " " << r.status << "\n";
      if (r.cloid) byCloid[*r.cloid].push_back(r);
    }
    size_t accepted = 0, unknownToHub = 0, finalsRight = 0, sizesCompared = 0, sizesRight = 0;
    std::vector<std::string> wrong;
    for (const auto& [cloid, recs] : byCloid) {
      ++accepted;
      auto id = orderOfCloid.find(cloid);
      if (id == orderOfCloid.end()) {
        ++unknownToHub;  // its relaying report went down with a kill -9
        continue;
      }
      const auto& rep = reports[id->second];
      size_t filledFinals = 0, cancelledFinals = 0;
      for (const auto& p : rep) {
        if (p.Status == "filled") ++filledFinals;
        if (p.Status == "cancelled") ++cancelledFinals;
      }
      const std::string& status = recs.back().status;
      const bool right = status == "open"     ? filledFinals + cancelledFinals == 0
                         : status == "filled" ? filledFinals == 1 && cancelledFinals == 0
                                              : cancelledFinals == 1 && filledFinals == 0;
      if (right) {
        ++finalsRight;
      } else if (wrong.size() < 10) {
        wrong.push_back(id->second + " (" + status + " at the exchange; " + std::to_string(filledFinals) + " filled, " +
                        std::to_string(cancelledFinals) + " cancelled at the hub)");
      }
      // The last report of the order's state (relaying and exception reports answer commands).
      const hl::hub::OrderPayload* last = nullptr;
      for (const auto& p : rep)
        if (p.Status != "relaying" && p.Status != "exception") last = &p;
      if (recs.size() == 1 && status != "open" && last) {
        ++sizesCompared;
        const double hubFilled = last->FilledQty;
        if (std::fabs(hubFilled - recs.back().filled) < 1e-9) {
          ++sizesRight;
        } else if (wrong.size() < 10) {
          wrong.push_back(id->second + " (filled " + std::to_string(recs.back().filled) + " at the exchange, " +
                          std::to_string(hubFilled) + " in its last report)");
        }
      }
    }
    std::printf("soak: order reports at the hub: %zu, of which written again under their id: %zu\n", seen.size() + again, again);
    check(finalsRight + unknownToHub == accepted,
          "1. orders the exchange took: " + std::to_string(accepted) + "; with exactly one final report of the right kind (none while open): " +
              std::to_string(finalsRight) + "; never known to the hub (relaying lost with a kill -9): " + std::to_string(unknownToHub));
    check(sizesRight == sizesCompared, "2. ended orders never amended whose last report carries the exchange's filled size: " +
                                           std::to_string(sizesRight) + " of " + std::to_string(sizesCompared));
    for (const auto& w : wrong) std::printf("         %s\n", w.c_str());
    // 3: every command the service took got a relaying or an exception report. A
    // command's answer is the first unused one of its order id and action made after it
    // was delivered and before its life ended. An account's commands are handled, and
    // their reports sent, in arrival order, so of a life killed with -9 the unanswered
    // commands after its last answered one were still in its queues (or in flight) and
    // went down with it; every other one must be answered. An answer for a full command
    // queue comes out of that order and does not count for it.
    struct Answer {
      int64_t ts;
      bool queueFull;
      bool used = false;
    };
    std::map<std::pair<std::string, std::string>, std::vector<Answer>> answers;  // (order id, action)
    for (const auto& [id, rep] : reports)
      for (size_t k = 0; k < rep.size(); ++k)
        if (const auto& p = rep[k]; p.Status == "relaying" || p.Status == "exception") {
          auto a = p.Meta.find("action");
          auto m = p.Meta.find("message");
          const bool full = m != p.Meta.end() && m->second.str() && m->second.str()->starts_with("command queue full");
          answers[{id, a != p.Meta.end() && a->second.str() ? *a->second.str() : ""}].push_back({reportTimes[id][k], full});
        }
    for (auto& [key, as] : answers) std::sort(as.begin(), as.end(), [](auto& x, auto& y) { return x.ts < y.ts; });
    std::vector<bool> answered(commands_.size());
    std::map<std::pair<int, std::string>, Clock::time_point> lastAnswered;  // (life, account)
    for (size_t i = 0; i < commands_.size(); ++i) {
      const auto& c = commands_[i];
      if (!c.delivered) continue;
      const std::string action = c.kind == "new" || c.kind == "market" ? "place" : c.kind;
      const int64_t until = c.life >= 0 ? lives_[size_t(c.life)].endedNs : 0;
      for (auto& a : answers[{c.orderID, action}]) {
        if (a.used || a.ts < c.wallNs || a.ts > until) continue;
        a.used = answered[i] = true;
        if (!a.queueFull) {
          auto& last = lastAnswered[{c.life, c.account}];
          last = std::max(last, c.at);
        }
        break;
      }
    }
    size_t taken = 0, apart = 0, queued = 0, unanswered = 0;
    std::string which;
    std::ofstream cs(out_ / "commands.txt");
    for (size_t i = 0; i < commands_.size(); ++i) {
      const auto& c = commands_[i];
      const bool killed = c.life >= 0 && size_t(c.life) + 1 < lives_.size();
      const bool lostInQueue = killed && !answered[i] && c.at > lastAnswered[{c.life, c.account}];
      cs << std::chrono::duration<double>(c.at - t0_).count() << " " << c.orderID << " " << c.kind << " " << c.account
         << " life " << c.life << (c.delivered ? "" : " (no link)") << (lostInQueue ? " (queued at a kill -9)" : "")
         << (answered[i] ? "" : " unanswered") << "\n";
      if (!c.delivered) {
        ++apart;
      } else if (lostInQueue) {
        ++queued;
      } else {
        ++taken;
        if (!answered[i]) {
          ++unanswered;
          if (which.size() < 200) which += " " + c.orderID;
        }
      }
    }
    check(unanswered == 0, "3. commands the service took: " + std::to_string(taken) + "; without a relaying or exception report: " +
                               std::to_string(unanswered) + "; counted apart: delivered into no link or a dead one " +
                               std::to_string(apart) + ", in a queue at a kill -9 " + std::to_string(queued) +
                               (which.empty() ? "" : ";" + which));
    // 4: memory across each life.
    bool rssOk = true;
    std::string rss;
    for (size_t i = 0; i < lives_.size(); ++i) {
      const Life& l = lives_[i];
      rss += " " + std::to_string(i) + ":" + std::to_string(l.rssStartKb / 1024) + "/" + std::to_string(l.rssHighKb / 1024) +
             "/" + std::to_string(l.rssEndKb / 1024);
      if (l.rssStartKb > 0 && l.rssHighKb - l.rssStartKb > 16 * 1024) rssOk = false;
    }
    check(rssOk, "4. RSS per life, MB start/highest/end:" + rss);
    // 5: no task died, and the stop was clean.
    size_t died = 0;
    for (size_t i = 0; i < lives_.size(); ++i) {
      const std::string log = logText(i);
      for (size_t at = log.find("hyperliquid: task "); at != std::string::npos; at = log.find("hyperliquid: task ", at + 1)) ++died;
    }
    const std::string last = logText(lives_.size() - 1);
    size_t stoppedLines = 0;
    for (size_t at = last.find("hyperliquid: stopped"); at != std::string::npos; at = last.find("hyperliquid: stopped", at + 1))
      ++stoppedLines;
    check(died == 0 && lives_.back().exitStatus == 0 && stoppedLines == 1,
          "5. lines of a task that died: " + std::to_string(died) + "; lives that ended by themselves (a failed start, "
              "started again): " + std::to_string(selfExits_) + "; the stop: exit " + std::to_string(lives_.back().exitStatus) +
              " in " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stopTook_).count()) +
              " ms, \"hyperliquid: stopped\" " + std::to_string(stoppedLines) + " time(s); lives: " + std::to_string(lives_.size()));
    std::printf("soak: seed %llu, %d s; %s; folder %s\n", static_cast<unsigned long long>(seed_), seconds_,
                failed ? "FAILED" : "every invariant holds", out_.c_str());
    return failed ? 1 : 0;
  }

  boost::asio::io_context& ioc_;
  sandbox::Hub hub_;
  sandbox::Exchange exch_;
  std::string binary_;
  std::filesystem::path out_;
  int seconds_;
  uint64_t seed_;
  bool nft_;
  std::mt19937_64 rng_;
  std::string keyA_, keyB_;
  std::vector<Fault> plan_;
  std::vector<Command> commands_;
  std::vector<Life> lives_;
  std::map<std::string, std::vector<std::string>> open_;  // account/coin -> order ids that may rest
  Clock::time_point t0_;
  Clock::duration stopTook_{};
  int steps_ = 0;
  bool trading_ = false, quietDone_ = false, hubLinkDead_ = false, stopping_ = false;
  int selfExits_ = 0;  // lives that ended by themselves (a start that failed), started again
  uint64_t liveSince_ = 0;  // the first hub session that counts while hubLinkDead_
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: soak SERVICE_BINARY OUT_DIR SECONDS SEED [nft]\n");
    return 2;
  }
  const bool nft = argc > 5 && std::string(argv[5]) == "nft";
  boost::asio::io_context ioc(1);
  Soak soak(ioc, argv[1], argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), nft);
  int status = 1;
  boost::asio::co_spawn(ioc, soak.run(), [&](std::exception_ptr e, int s) {
    status = e ? 1 : s;
    // Accept loops and other coroutines would keep run() going, so the end of the soak stops it.
    // An exception out of the soak gives 1, like a broken invariant.
    ioc.stop();
  });
  ioc.run();
  return status;
}
