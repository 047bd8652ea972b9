// The running service's own cost, measured from outside. This process is the sandbox
// (hub and simulated exchange on loopback); the service runs as a separate process with
// one account and one coin. The driver sends new orders through the hub, one at a time
// and in windows, then book messages through the exchange's stream, and reads the
// service's CPU time from the kernel's per-thread counters around each phase. The two
// floors are measured in this process in the same run, so every figure is also given
// as a ratio that machine noise affects less.
//
//   service_bench SERVICE_BINARY [-orders N] [-window W] [-books M] [-strace 0|1] [-metrics MS] [-work DIR]
//
// -metrics MS turns the service's metrics endpoint on and scrapes it every MS ms through
// every phase, so the figures include serving it; 0 (the default) leaves it off.
//   service_bench SERVICE_BINARY -outage SECONDS    the hub-outage run alone (see outage())
//   service_bench SERVICE_BINARY -bursts RTT_MS     bursts of commands with the exchange
//                                                   answering RTT_MS late (see bursts())

#include <dirent.h>
#include <fcntl.h>
#include <secp256k1_recovery.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "net/http.hpp"
#include "sandbox/exchange.hpp"
#include "sandbox/hub.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hl::hub::Envelope;

struct Options {
  std::string binary;
  int orders = 1000;
  int window = 16;
  int books = 2000;
  bool strace = true;
  int outage = 0;  // seconds; the hub-outage run instead of the cost figures
  int burstsRttMs = 0;  // the bursts run instead of the cost figures, at this round trip
  int metricsEveryMs = 0;  // 0: the metrics endpoint off
  std::filesystem::path work = std::filesystem::temp_directory_path() / "hyperliquid-bench";
};

// Nanoseconds on CPU of every thread of a process, from /proc/PID/task/*/schedstat.
int64_t cpuNanos(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  int64_t total = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      int64_t ns = 0;
      if (in >> ns) total += ns;
    }
    ::closedir(d);
  }
  return total;
}

// A field of /proc/PID/status in kB (VmRSS, VmHWM).
long statusKB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// The median of several timed batches of one operation, in nanoseconds per call.
template <class F>
double floorNanos(int perBatch, F&& op) {
  std::vector<double> batches;
  for (int b = 0; b < 15; ++b) {
    auto t0 = Clock::now();
    for (int i = 0; i < perBatch; ++i) op(i);
    batches.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / perBatch);
  }
  std::nth_element(batches.begin(), batches.begin() + 7, batches.end());
  return batches[7];
}

double floorSignature() {
  auto key = hl::config::keyFromHex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef").value();
  hl::Hash32 digest = hl::keccak256("a 32-byte digest to sign");
  secp256k1_ecdsa_recoverable_signature sig;
  int ok = 0;
  double ns = floorNanos(400, [&](int) {
    digest[0]++;
    ok += secp256k1_ecdsa_sign_recoverable(hl::secpContext(), &sig, digest.data(), key.key.data(), nullptr, nullptr);
  });
  if (ok == 0) std::fprintf(stderr, "floor A: no signature was made\n");
  return ns;
}

double floorKeccak() {
  std::array<uint8_t, 100> data{};
  volatile uint8_t sink = 0;  // keeps the hashes from being optimised away
  return floorNanos(20000, [&](int i) {
    data[0] = static_cast<uint8_t>(i);
    sink = sink ^ hl::keccak256(data)[0];
  });
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The 20-levels-a-side book message the exchange streams, with the time and the top
// of the book moved on each call so that every message is a new book.
std::string bookMessage(int i) {
  std::string bids, asks;
  for (int l = 0; l < 20; ++l) {
    const std::string sep = l ? "," : "";
    bids += sep + R"({"px":")" + std::to_string(64000 - l - i % 7) + R"(.5","sz":")" + std::to_string(l + 1) +
            R"(.125","n":)" + std::to_string(l % 5 + 1) + "}";
    asks += sep + R"({"px":")" + std::to_string(64001 + l + i % 7) + R"(.5","sz":"0.)" + std::to_string(l + 3) +
            R"(","n":)" + std::to_string(l % 3 + 1) + "}";
  }
  return R"({"channel":"l2Book","data":{"coin":"BTC","time":)" + std::to_string(1765700000000 + i) +
         R"(,"levels":[[)" + bids + "],[" + asks + "]]}}";
}

class Bench {
 public:
  Bench(boost::asio::io_context& ioc, Options opt)
      : ioc_(ioc), hub_(ioc.get_executor()), exch_(ioc.get_executor(), {"BTC"}), opt_(std::move(opt)) {}

  hl::awaitable<int> run() {
    setUp();
    std::printf("floors (this process, this run): A = bare recoverable signature %.2f us, "
                "B = Keccak-256 of 100 bytes %.3f us\n", floorA_ / 1e3, floorB_ / 1e3);
    auto spawned = Clock::now();
    start();
    if (!co_await logSays("hl_ws: connected", 15s) || !co_await logSays("corvane: connected", 15s)) {
      std::printf("the service did not connect; its log: %s\n", (opt_.work / "service.log").c_str());
      co_return finish(1);
    }
    const double startMs = std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
    co_await sleep(1500ms);  // the start-up queries and the first account reports settle
    if (opt_.outage > 0) co_return finish(co_await outage(opt_.outage));
    if (opt_.burstsRttMs > 0) co_return finish(co_await bursts(opt_.burstsRttMs));
    if (!metricsURL_.empty()) boost::asio::co_spawn(ioc_, scrape(), boost::asio::detached);

    const double idleSeconds = 3;
    const int64_t idle0 = cpuNanos(pid_);
    co_await sleep(std::chrono::milliseconds(static_cast<int>(idleSeconds * 1000)));
    const double idleCpu = static_cast<double>(cpuNanos(pid_) - idle0) / (idleSeconds * 1e9);
    const long idleRss = statusKB(pid_, "VmRSS");

    co_await orders(50, 1, nullptr);  // warm-up: connections, caches, the allocator
    std::vector<double> latency;
    const double seq = co_await orders(opt_.orders, 1, &latency);
    const double win = co_await orders(opt_.orders, opt_.window, nullptr);
    const double book = co_await books(opt_.books);
    std::string syscalls = "not measured (-strace 0)";
    if (opt_.strace) syscalls = co_await straceOrders(std::min(opt_.orders, 500));  // not in a ?: (GCC 12)

    std::printf("\n%-58s %12s %10s\n", "figure", "value", "ratio");
    auto row = [](const char* name, double value, const char* unit, double ratio, const char* floor) {
      std::printf("%-58s %9.2f %-3s %6.2f x %s\n", name, value, unit, ratio, floor);
    };
    row("service CPU per order, one at a time", seq / 1e3, "us", seq / floorA_, "A");
    const std::string windowed = "service CPU per order, windows of " + std::to_string(opt_.window);
    row(windowed.c_str(), win / 1e3, "us", win / floorA_, "A");
    row("service CPU per 20x20 book relayed (snapshot + ticker)", book / 1e3, "us", book / floorB_, "B");
    row("latency command sent -> signed POST received, median", percentile(latency, 0.5) / 1e3, "us",
        percentile(latency, 0.5) / floorA_, "A");
    row("latency command sent -> signed POST received, p99", percentile(latency, 0.99) / 1e3, "us",
        percentile(latency, 0.99) / floorA_, "A");
    std::printf("%-58s %s\n", "system calls per order (strace -c, one at a time)", syscalls.c_str());
    std::printf("%-58s %9.1f MB (peak %.1f MB)\n", "idle RSS", static_cast<double>(idleRss) / 1024,
                static_cast<double>(statusKB(pid_, "VmHWM")) / 1024);
    std::printf("%-58s %9.3f %%\n", "idle CPU (share of one core)", 100 * idleCpu);
    std::printf("%-58s %9.1f ms\n", "start to both links up", startMs);
    if (metricsURL_.empty()) {
      std::printf("%-58s %s\n", "metrics endpoint", "off");
    } else {
      std::printf("%-58s every %d ms: %d scrapes, %d failed, last %zu bytes\n", "metrics endpoint scraped",
                  opt_.metricsEveryMs, scrapes_, scrapeFailures_, lastScrapeBytes_);
    }
    scraping_ = false;
    co_return finish(problems_ ? 1 : 0);
  }

 private:
  void setUp() {
    std::filesystem::create_directories(opt_.work);
    std::filesystem::remove(opt_.work / "service.log");
    std::array<uint8_t, 32> b;
    for (;;) {
      hl::random().fill(b);
      key_ = hl::toHex(b);
      if (hl::config::keyFromHex(key_)) break;
    }
    exch_.addAccount("0x" + hl::toHex(hl::config::keyFromHex(key_)->address));
    exch_.addLiquidity("BTC", true, 63990, 5);
    exch_.addLiquidity("BTC", false, 64010, 5);
    exch_.onExchangeRequest = [this] { postAt_.push_back(Clock::now()); };
    hub_.setRoutes(R"([{"route_id":"r1","account_id":"a1","symbol":"BTC-USDC","venue":"perp","taker_fee_percent":0.045,)"
                   R"("topics":{"market":"market.perp.BTC-USDC","order":"order.perp.BTC-USDC"}}])");
    std::ofstream(opt_.work / "config.yml") << "name: bench\nvenue: perp\ncorvane_ws_url: " << hub_.wsURL()
                                            << "\nhl_rest_url: " << exch_.restURL() << "\nhl_ws_url: " << exch_.wsURL()
                                            << "\nsymbols:\n  - {coin: BTC, symbol: BTC-USDC}\naccounts:\n"
                                               "  - {account_id: a1, private_key_hex: "
                                            << key_ << "}\n";
    if (opt_.metricsEveryMs > 0) {
      boost::asio::ip::tcp::acceptor probe(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0});
      metricsURL_ = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/metrics";
      std::ofstream(opt_.work / "config.yml", std::ios::app)
          << "metrics_listen: 127.0.0.1:" << probe.local_endpoint().port() << "\n";
    }
    std::filesystem::permissions(opt_.work / "config.yml",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    floorA_ = floorSignature();
    floorB_ = floorKeccak();
  }

  void start() {
    const std::string log = (opt_.work / "service.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) ::dup2(fd, STDERR_FILENO);
      std::string config = (opt_.work / "config.yml").string();
      ::execl(opt_.binary.c_str(), opt_.binary.c_str(), "-config", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // Sends n new resting orders, at most `window` unanswered at a time, each awaited until
  // its open report; the service's CPU nanoseconds per order. With one at a time, the
  // time from each command to its signed POST goes into latency.
  hl::awaitable<double> orders(int n, int window, std::vector<double>* latency) {
    const size_t from = hub_.published.size();
    std::map<std::string, bool> pending;
    const int64_t cpu0 = cpuNanos(pid_);
    int sent = 0, done = 0;
    size_t seen = from, posts = 0;
    Clock::time_point sentAt;
    while (done < n) {
      while (sent < n && sent - done < window) {
        const std::string id = "b" + std::to_string(nextOrder_++);
        pending[id] = true;
        posts = postAt_.size();
        sentAt = Clock::now();
        command(id);
        ++sent;
      }
      auto opened = co_await hub_.waitPublished(
          [&](const Envelope& e) { return e.Topic == "order.perp.BTC-USDC.open"; }, 10s, seen);
      if (!opened) {
        std::printf("!! no open report after %d of %d orders\n", done, n);
        ++problems_;
        break;
      }
      if (latency && postAt_.size() > posts)
        latency->push_back(std::chrono::duration<double, std::nano>(postAt_[posts] - sentAt).count());
      // Count every open report that came since the last look.
      for (; seen < hub_.published.size(); ++seen) {
        const auto& e = hub_.published[seen];
        if (e.Topic != "order.perp.BTC-USDC.open") continue;
        for (auto it = pending.begin(); it != pending.end(); ++it) {
          if (e.Payload.text.find("\"order_id\":\"" + it->first + "\"") != std::string::npos) {
            pending.erase(it);
            ++done;
            break;
          }
        }
      }
    }
    co_return static_cast<double>(cpuNanos(pid_) - cpu0) / std::max(done, 1);
  }

  // The hub refuses connections for `seconds` while books stream at a steady pace (20 a
  // second) and an outside trader fills one of the account's resting orders every 100 ms;
  // then the hub comes back. Every order report made must reach it.
  hl::awaitable<int> outage(int seconds) {
    const int fills = seconds * 10;
    // The orders to fill, all at one price above the resting liquidity: each outside
    // sell of their size fills the oldest of them.
    auto opened = [&] {
      size_t n = 0;
      for (const auto& e : hub_.published) n += e.Topic == "order.perp.BTC-USDC.open";
      return n;
    };
    const size_t before = opened();
    // In windows of 64, well inside the account's command queue.
    for (int i = 0; i < fills; ++i) {
      command("g" + std::to_string(i), 64000);
      for (int waited = 0; i + 1 - static_cast<int>(opened() - before) >= 64 && waited < 1000; ++waited)
        co_await sleep(5ms);
    }
    auto allOpen = [&] { return opened() - before >= static_cast<size_t>(fills); };
    for (int waited = 0; !allOpen() && waited < 600; ++waited) co_await sleep(100ms);
    if (!allOpen()) {
      std::printf("!! not every order rested before the outage\n");
      co_return 1;
    }
    const long rssBefore = statusKB(pid_, "VmRSS");
    hub_.refuseNextUpgrade(503, 1'000'000'000);
    hub_.dropConnections();
    const size_t mark = hub_.published.size();
    const auto outageEnd = Clock::now() + std::chrono::seconds(seconds);
    int made = 0, books = 0;
    long rssDuring = 0;
    for (int tick = 0; Clock::now() < outageEnd; ++tick) {
      exch_.push(bookMessage(tick));
      ++books;
      if (tick % 2 == 0 && made < fills) {
        exch_.takeLiquidity("BTC", false, 64000, 0.01);
        ++made;
      }
      co_await sleep(50ms);
      rssDuring = std::max(rssDuring, statusKB(pid_, "VmRSS"));
    }
    hub_.refuseNextUpgrade(503, 0);
    const auto back = Clock::now();
    auto delivered = [&] {
      int n = 0;
      for (size_t k = mark; k < hub_.published.size(); ++k)
        n += hub_.published[k].Payload.text.find(R"("status":"filled")") != std::string::npos;
      return n;
    };
    Clock::time_point last = back;
    for (int n = delivered(); n < made && Clock::now() - back < 120s; n = delivered()) {
      co_await sleep(5ms);
      if (delivered() > n) last = Clock::now();
    }
    const int got = delivered();
    co_await sleep(2000ms);
    const long rssAfter = statusKB(pid_, "VmRSS");
    std::printf("\nhub outage of %d s: %d books streamed, an order filled every 100 ms\n", seconds, books);
    std::printf("%-58s %9d\n", "order reports made (filled) during the outage", made);
    std::printf("%-58s %9d\n", "order reports delivered after the hub came back", got);
    std::printf("%-58s %9d\n", "lost", made - got);
    std::printf("%-58s %9.1f ms\n", "hub back -> last report delivered",
                std::chrono::duration<double, std::milli>(last - back).count());
    std::printf("%-58s %6.1f / %.1f / %.1f MB\n", "service RSS before / during (peak) / after",
                static_cast<double>(rssBefore) / 1024, static_cast<double>(rssDuring) / 1024,
                static_cast<double>(rssAfter) / 1024);
    co_return made == got ? 0 : 1;
  }

  // Bursts of commands sent at once, with the exchange answering every request rtt ms
  // after it arrives: the time from the first command to the last report, in round trips,
  // and the requests it took; then the service's CPU per order alone and in bursts of 20.
  hl::awaitable<int> bursts(int rtt) {
    exch_.answerDelayMs = rtt;
    co_await sleep(std::chrono::milliseconds(3 * rtt));  // requests of the start-up done
    std::printf("\nbursts, the exchange answering every request %d ms late (one round trip)\n", rtt);
    std::printf("%-46s %10s %12s %9s\n", "burst", "ms", "round trips", "requests");
    int failed = 0;
    // Sends the commands at once and waits for `reports` reports of the given kinds.
    auto burst = [&](const std::vector<Envelope>& cmds, size_t reports) -> hl::awaitable<std::pair<double, size_t>> {
      const size_t from = hub_.published.size(), posts = postAt_.size();
      const auto t0 = Clock::now();
      for (const auto& e : cmds) hub_.inject(e);
      auto ended = [&] {
        size_t n = 0;
        for (size_t k = from; k < hub_.published.size(); ++k) {
          const auto& t = hub_.published[k].Topic;
          n += t.ends_with(".open") || t.ends_with(".cancelled") || t.ends_with(".exception");
        }
        return n;
      };
      while (ended() < reports && Clock::now() - t0 < 30s) co_await sleep(1ms);
      if (ended() < reports) {
        std::printf("!! %zu of %zu reports after 30 s\n", ended(), reports);
        ++failed;
      }
      // The last report's arrival, not this loop's wake-up.
      co_return std::pair{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), postAt_.size() - posts};
    };
    auto row = [&](const std::string& name, std::pair<double, size_t> r) {
      std::printf("%-46s %10.1f %12.2f %9zu\n", name.c_str(), r.first, r.first / rtt, r.second);
    };
    auto news = [&](int n) {
      std::vector<Envelope> out;
      for (int i = 0; i < n; ++i) out.push_back(newOrder("q" + std::to_string(nextOrder_++)));
      return out;
    };
    for (int n : {1, 10, 40}) row(std::to_string(n) + " new orders", co_await burst(news(n), size_t(n)));
    // Twenty resting orders, then their cancels and twenty new orders in one burst.
    auto resting = news(20);
    co_await burst(resting, 20);
    std::vector<Envelope> mixed;
    for (const auto& e : resting) {
      Envelope c = e;
      c.ID = hl::hub::newID();
      c.Topic += ".cancel";
      mixed.push_back(c);
    }
    for (auto& e : news(20)) mixed.push_back(std::move(e));
    row("20 cancels, then 20 new orders", co_await burst(mixed, 40));

    // CPU per order: 200 alone (each awaited), then 10 bursts of 20.
    const int64_t alone0 = cpuNanos(pid_);
    for (int i = 0; i < 200; ++i) co_await burst(news(1), 1);
    const double alone = static_cast<double>(cpuNanos(pid_) - alone0) / 200;
    const int64_t inBursts0 = cpuNanos(pid_);
    for (int i = 0; i < 10; ++i) co_await burst(news(20), 20);
    const double inBursts = static_cast<double>(cpuNanos(pid_) - inBursts0) / 200;
    std::printf("\n%-58s %12s %10s\n", "figure", "value", "ratio");
    std::printf("%-58s %9.2f us %6.2f x A\n", "service CPU per order, alone", alone / 1e3, alone / floorA_);
    std::printf("%-58s %9.2f us %6.2f x A\n", "service CPU per order, in bursts of 20", inBursts / 1e3, inBursts / floorA_);
    std::printf("%-58s %9.2f\n", "in bursts / alone", inBursts / alone);
    co_return failed;
  }

  // Streams m book messages one after another, each awaited until its ticker; the
  // service's CPU nanoseconds per book.
  hl::awaitable<double> books(int m) {
    std::vector<std::string> msgs;
    for (int i = 0; i < m; ++i) msgs.push_back(bookMessage(i));
    const int64_t cpu0 = cpuNanos(pid_);
    size_t seen = hub_.published.size();
    int relayed = 0;
    for (const auto& msg : msgs) {
      exch_.push(msg);
      auto ticker = co_await hub_.waitPublished(
          [](const Envelope& e) { return e.Type == "ticker" && e.Topic == "market.perp.BTC-USDC"; }, 5s, seen);
      if (!ticker) {
        std::printf("!! no ticker after %d of %d books\n", relayed, m);
        ++problems_;
        break;
      }
      seen = hub_.published.size();
      ++relayed;
    }
    co_return static_cast<double>(cpuNanos(pid_) - cpu0) / std::max(relayed, 1);
  }

  // The system calls of n orders sent one at a time, counted by strace attached to the
  // service for just that phase.
  hl::awaitable<std::string> straceOrders(int n) {
    const std::string out = (opt_.work / "strace.txt").string();
    std::filesystem::remove(out);
    pid_t tracer = ::fork();
    if (tracer == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, STDERR_FILENO);
      std::string pid = std::to_string(pid_);
      ::execlp("strace", "strace", "-f", "-c", "-q", "-o", out.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    co_await sleep(1000ms);  // attached to every thread
    int st = 0;
    if (::waitpid(tracer, &st, WNOHANG) == tracer) co_return "not measured (strace could not attach)";
    co_await orders(n, 1, nullptr);
    ::kill(tracer, SIGINT);
    ::waitpid(tracer, &st, 0);
    std::ifstream in(out);
    std::string line, calls;
    std::map<std::string, long> byName;
    long total = 0;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::vector<std::string> cols;
      for (std::string c; f >> c;) cols.push_back(c);
      // % time, seconds, usecs/call, calls, [errors,] syscall
      if (cols.size() < 5 || cols[0].find_first_not_of("0123456789.") != std::string::npos) continue;
      if (cols.back() == "total") {
        total = std::atol(cols[3].c_str());
      } else {
        byName[cols.back()] = std::atol(cols[3].c_str());
      }
    }
    if (total == 0) co_return "not measured (no strace summary)";
    std::vector<std::pair<long, std::string>> top;
    for (const auto& [name, count] : byName) top.push_back({count, name});
    std::sort(top.rbegin(), top.rend());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f  (", static_cast<double>(total) / n);
    std::string text = buf;
    for (size_t i = 0; i < top.size() && i < 8; ++i) {
      std::snprintf(buf, sizeof buf, "%s%s %.1f", i ? ", " : "", top[i].second.c_str(),
                    static_cast<double>(top[i].first) / n);
      text += buf;
    }
    co_return text + ")";
  }

  void command(const std::string& id, int price = 50000) { hub_.inject(newOrder(id, price)); }
  Envelope newOrder(const std::string& id, int price = 50000) {
    Envelope e;
    e.ID = hl::hub::newID();
    e.Type = "order";
    e.Version = "1.1";
    e.Topic = "order.perp.BTC-USDC";
    e.Payload.text = R"({"order_id":")" + id +
                     R"(","account_id":"a1","status":"new","symbol":"BTC-USDC","side":"buy","qty":0.01,"price":)" +
                     std::to_string(price) + "}";
    return e;
  }

  hl::awaitable<bool> logSays(std::string text, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
      std::ifstream in(opt_.work / "service.log");
      std::string all((std::istreambuf_iterator<char>(in)), {});
      if (all.find(text) != std::string::npos) co_return true;
      if (Clock::now() >= end) co_return false;
      co_await sleep(2ms);
    }
  }

  // Asks the service's metrics endpoint, as Prometheus would, until the figures are out.
  hl::awaitable<void> scrape() {
    hl::net::HttpClient http(ioc_.get_executor());
    hl::StopSignal never(ioc_.get_executor());
    while (scraping_) {
      auto r = co_await http.get(hl::background(never).withTimeout(2s), metricsURL_);
      if (r && r->status == 200) {
        ++scrapes_;
        lastScrapeBytes_ = r->body.size();
      } else {
        ++scrapeFailures_;
      }
      co_await sleep(std::chrono::milliseconds(opt_.metricsEveryMs));
    }
  }

  hl::awaitable<void> sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(ioc_, d);
    co_await t.async_wait(hl::kUseTuple);
  }

  int finish(int status) {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    return status;
  }

  boost::asio::io_context& ioc_;
  sandbox::Hub hub_;
  sandbox::Exchange exch_;
  Options opt_;
  std::string key_;
  pid_t pid_ = -1;
  int nextOrder_ = 1;
  int problems_ = 0;
  double floorA_ = 0, floorB_ = 0;
  std::vector<Clock::time_point> postAt_;
  std::string metricsURL_;
  bool scraping_ = true;
  int scrapes_ = 0, scrapeFailures_ = 0;
  size_t lastScrapeBytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: service_bench SERVICE_BINARY [-orders N] [-window W] [-books M] [-strace 0|1] [-metrics MS] [-work DIR]\n");
    return 2;
  }
  Options opt;
  opt.binary = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-orders") {
      opt.orders = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "-window") {
      opt.window = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "-books") {
      opt.books = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "-strace") {
      opt.strace = value != "0";
    } else if (flag == "-outage") {
      opt.outage = std::max(0, std::atoi(value.c_str()));
    } else if (flag == "-bursts") {
      opt.burstsRttMs = std::max(0, std::atoi(value.c_str()));
    } else if (flag == "-metrics") {
      opt.metricsEveryMs = std::max(0, std::atoi(value.c_str()));
    } else if (flag == "-work") {
      opt.work = value;
    } else {
      std::fprintf(stderr, "service_bench: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  boost::asio::io_context ioc(1);
  Bench bench(ioc, opt);
  int status = 1;
  boost::asio::co_spawn(ioc, bench.run(), [&](std::exception_ptr e, int s) {
    status = e ? 1 : s;
    ioc.stop();
  });
  ioc.run();
  return status;
}
