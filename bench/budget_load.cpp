// The exchange's request budget, measured from outside: a start-up that reconciles many
// open orders on many routes against a simulated exchange that answers 429 past 1,200
// weight a minute, and a backlog of placements behind a stalled exchange. The service
// runs as a separate process with one account; this process is the sandbox.
//
//   budget_bench SERVICE_BINARY [-routes N] [-orders M] [-budget W] [-work DIR]
//
// -budget sets the service's request_weight_per_minute for the restart (1000, its
// default; above 1200 the exchange's 429s are provoked and must be answered by back-offs).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "sandbox/exchange.hpp"
#include "sandbox/hub.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hl::hub::Envelope;

// Starts the service three times in sequence against one simulated hub and exchange, and turns
// what it sees into a table and an exit status. main() reads the flags and spawns Run::run() on a
// single-threaded io_context, which also drives the sandbox. The key, the hub's reports and the
// exchange's counters carry over from one life of the service to the next, while config.yml is
// rewritten before each start. Progress is seen by polling the current life's log and the hub's
// published envelopes; failures leave through finish(), which stops the child.
struct Options {
  std::string binary;
  int routes = 50, orders = 300, budget = 1000;
  std::filesystem::path work = std::filesystem::temp_directory_path() / "hyperliquid-budget-bench";
};

// setUp(), writeConfig() and command() build the same "C" plus index names on their own, so a
// change of the scheme has to be made in all of them.
std::vector<std::string> coinNames(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("C" + std::to_string(i));
  return out;
}

class Run {
 public:
  // Members are initialised in declaration order, so exch_ reads opt.routes before opt_ takes the
  // contents of opt.
  Run(boost::asio::io_context& ioc, Options opt)
      : ioc_(ioc), hub_(ioc.get_executor()), exch_(ioc.get_executor(), coinNames(opt.routes)), opt_(std::move(opt)) {}

  hl::awaitable<int> run() {
    setUp();
    // The first life runs at 1000 whatever -budget says; the flag applies to the restart alone.
    writeConfig(1000);
    start();
    if (!co_await says("hl_ws: connected", 60s)) co_return finish(1, "the service did not start");
    co_await sleep(1500ms);  // subscribed, and the start-up's requests done
    // The orders, rested by the service itself, so that the hub holds their reports.
    for (int i = 0; i < opt_.orders; ++i) command(i);
    if (!co_await opened(opt_.orders, 120s)) co_return finish(1, "not every order rested");
    stop();
    std::printf("%d orders rest on %d routes; restarting against an exchange that answers 429 past 1,200 weight a "
                "minute, the service's budget %d\n", opt_.orders, opt_.routes, opt_.budget);
    exch_.weightLimitPerMinute = 1200;
    writeConfig(opt_.budget);
    const auto t0 = Clock::now();
    start();
    if (!co_await says("hl_ws: connected", 300s)) co_return finish(1, "the restart did not come up");
    const double startS = std::chrono::duration<double>(Clock::now() - t0).count();
    const size_t reconciled = count("hl: reconcile order=");
    std::printf("%-52s %9.1f s\n", "start to both links up (reconciliation done)", startS);
    std::printf("%-52s %9zu of %d\n", "orders reconciled (status asked)", reconciled, opt_.orders);
    std::printf("%-52s %9lld\n", "weight the exchange counted", static_cast<long long>(exch_.weighedTotal));
    std::printf("%-52s %9zu\n", "answers of 429 from the exchange", exch_.rateLimited);
    std::printf("%-52s %9zu\n", "the service's lines about a 429", count("answered 429"));
    // The count must match exactly, so a repeated reconcile line fails the run as a missing one
    // does. With -budget 1000 a single 429 also fails it; with 1500 they are expected and only the
    // count decides.
    const bool ok = reconciled == static_cast<size_t>(opt_.orders) &&
                    (opt_.budget > 1200 || exch_.rateLimited == 0);
    stop();

    // A backlog: the exchange stalls for 8 s while 20 placements wait.
    writeConfig(1000);
    exch_.weightLimitPerMinute = 0;
    start();
    if (!co_await says("hl_ws: connected", 300s)) co_return finish(1, "the third start did not come up");
    co_await sleep(1500ms);
    // Reports of the earlier phases stay in the list, so the backlog is counted from this index
    // on.
    const size_t from = hub_.published.size();
    exch_.exchangeFaults.push_back({sandbox::Exchange::Fault::Delay, true, 8000});
    command(100000);  // its answer comes 8 s late; the 20 wait behind it
    // Gives the first placement time to reach the exchange, so that it is the one stalled and the
    // baseline below can leave it out: with 301 actions in by then the baseline is 300, and the
    // first is counted in the total.
    co_await sleep(100ms);
    const size_t backlogActions = exch_.actions.size() - 1;  // the first's request is in
    for (int i = 1; i <= 20; ++i) command(100000 + i);
    // Waits at most 200 x 100 ms = 20 s, well past the 8 s stall. On a timeout the figures are
    // still printed, and the sum check at the end fails.
    for (int waited = 0; waited < 200 && ended(from) < 21; ++waited) co_await sleep(100ms);
    size_t expired = 0, rested = 0;
    for (size_t k = from; k < hub_.published.size(); ++k) {
      const auto& e = hub_.published[k];
      expired += e.Payload.text.find("command expired: waited") != std::string::npos;
      rested += e.Topic.ends_with(".open");
    }
    std::printf("\nbacklog: the exchange stalls 8 s, 20 placements wait (command_max_age_ms 5000)\n");
    std::printf("%-52s %9zu\n", "refused as expired", expired);
    std::printf("%-52s %9zu\n", "rested (the first, answered late, among them)", rested);
    std::printf("%-52s %9zu\n", "order requests the exchange took in all", exch_.actions.size() - backlogActions);
    // How the 21 split between expired and rested is not judged. A placement refused for another
    // reason ends the wait but is in neither count, so it fails the run.
    co_return finish(ok && expired + rested == 21 ? 0 : 1, nullptr);
  }

 private:
  void setUp() {
    std::filesystem::remove_all(opt_.work);  // no line of an earlier run may count
    std::filesystem::create_directories(opt_.work);
    std::array<uint8_t, 32> b;
    // Not every 32-byte value is a valid secp256k1 key (zero and values from the group order up
    // are not), so draw until one is accepted.
    for (;;) {
      hl::random().fill(b);
      key_ = hl::toHex(b);
      if (hl::config::keyFromHex(key_)) break;
    }
    exch_.addAccount("0x" + hl::toHex(hl::config::keyFromHex(key_)->address));
    std::string routes = "[";
    for (int i = 0; i < opt_.routes; ++i) {
      const std::string c = "C" + std::to_string(i);
      routes += std::string(i ? "," : "") + R"({"route_id":"r)" + std::to_string(i) +
                R"(","account_id":"a1","symbol":")" + c + R"(-USDC","venue":"perp","taker_fee_percent":0.045,)" +
                R"("topics":{"market":"market.perp.)" + c + R"(-USDC","order":"order.perp.)" + c + "-USDC\"}}";
    }
    hub_.setRoutes(routes + "]");
  }

  void writeConfig(int budget) {
    std::ofstream cfg(opt_.work / "config.yml");
    cfg << "name: budget\nvenue: perp\ncorvane_ws_url: " << hub_.wsURL() << "\nhl_rest_url: " << exch_.restURL()
        << "\nhl_ws_url: " << exch_.wsURL() << "\nrequest_weight_per_minute: " << budget << "\nsymbols:\n";
    for (int i = 0; i < opt_.routes; ++i) cfg << "  - {coin: C" << i << ", symbol: C" << i << "-USDC}\n";
    cfg << "accounts:\n  - {account_id: a1, private_key_hex: " << key_ << "}\n";
    // Closing flushes the text to the file before the service is started on it.
    cfg.close();
    // The file holds the account's private key, so only the owner may read it.
    std::filesystem::permissions(opt_.work / "config.yml",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // Spreads orders round-robin over the routes. With 50 routes, i = 53 becomes order b53 on
  // C3-USDC at price 10 + 53 % 7 = 14.
  void command(int i) {
    const std::string sym = "C" + std::to_string(i % opt_.routes) + "-USDC";
    Envelope e;
    e.ID = hl::hub::newID();
    e.Type = "order";
    e.Version = "1.1";
    e.Topic = "order.perp." + sym;
    e.Payload.text = R"({"order_id":"b)" + std::to_string(i) + R"(","account_id":"a1","status":"new","symbol":")" + sym +
                     R"(","side":"buy","qty":1,"price":)" + std::to_string(10 + i % 7) + "}";
    hub_.inject(e);
  }

  size_t ended(size_t from) const {
    size_t n = 0;
    for (size_t k = from; k < hub_.published.size(); ++k) {
      const auto& t = hub_.published[k].Topic;
      n += t.ends_with(".open") || t.ends_with(".exception");
    }
    return n;
  }

  // Counts from the start of the list, which suits only the first life, before which nothing has
  // been published.
  hl::awaitable<bool> opened(int n, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      size_t open = 0;
      for (const auto& e : hub_.published) open += e.Topic.ends_with(".open");
      if (open >= static_cast<size_t>(n)) co_return true;
      co_await sleep(50ms);
    }
    co_return false;
  }

  void start() {
    ++lives_;
    actionsBefore_ = exch_.actions.size();
    // One log per life, so that says() and count() cannot match a line of the previous one.
    const std::string log = (opt_.work / ("service." + std::to_string(lives_) + ".log")).string();
    std::ofstream{log};  // there before the child writes to it: an old one never counts
    pid_ = ::fork();
    // The child leaves by _exit on failure, so it neither flushes the parent's copied stdio
    // buffers nor runs its exit handlers.
    if (pid_ == 0) {
      if (!std::freopen(log.c_str(), "w", stderr)) ::_exit(127);
      const std::string config = (opt_.work / "config.yml").string();
      ::execl(opt_.binary.c_str(), opt_.binary.c_str(), "-config", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  void stop() {
    // Besides making a repeated call harmless, this keeps -1 away from kill(), which would signal
    // every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string logText() const {
    std::ifstream in(opt_.work / ("service." + std::to_string(lives_) + ".log"));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  size_t count(const std::string& needle) const {
    const std::string text = logText();
    size_t n = 0;
    // Counts occurrences, not lines; stepping by one character finds overlapping ones too.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  hl::awaitable<bool> says(const std::string& needle, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (count(needle) > 0) co_return true;
      co_await sleep(50ms);
    }
    co_return false;
  }
  // Waits must suspend like this rather than block: the hub and the exchange run on the same
  // thread and answer only while the coroutine is suspended.
  hl::awaitable<void> sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(ioc_, d);
    co_await t.async_wait(hl::kUseTuple);
  }
  int finish(int status, const char* why) {
    if (why) std::printf("!! %s; logs in %s\n", why, opt_.work.c_str());
    stop();
    return status;
  }

  boost::asio::io_context& ioc_;
  sandbox::Hub hub_;
  sandbox::Exchange exch_;
  Options opt_;
  std::string key_;
  pid_t pid_ = -1;
  int lives_ = 0;
  size_t actionsBefore_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: budget_bench SERVICE_BINARY [-routes N] [-orders M] [-budget W] [-work DIR]\n");
    return 2;
  }
  Options opt;
  opt.binary = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-routes") {
      // atoi gives 0 for text that is no number, which becomes 1 here; command() also relies on
      // this, as it takes a remainder by routes.
      opt.routes = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "-orders") {
      opt.orders = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "-budget") {
      opt.budget = std::max(60, std::atoi(value.c_str()));
    } else if (flag == "-work") {
      opt.work = value;
    } else {
      std::fprintf(stderr, "budget_bench: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  boost::asio::io_context ioc(1);
  Run run(ioc, opt);
  int status = 1;
  // An exception out of run() becomes status 1. The stop is needed because pending sandbox work
  // could otherwise keep ioc.run() from returning.
  boost::asio::co_spawn(ioc, run.run(), [&](std::exception_ptr e, int s) {
    status = e ? 1 : s;
    ioc.stop();
  });
  ioc.run();
  return status;
}
