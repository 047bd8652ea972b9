// A trading day in a minute: the sandbox hub and simulated exchange in this process,
// the service as a separate process with two accounts, and a scripted session driven
// through the hub. Prints one line per envelope the hub sees, a summary, and exits 0
// when every expected report came, 1 otherwise.
//
//   demo SERVICE_BINARY [WORK_DIR]      DEMO_SECONDS (default 3): the quiet minute's length
//                                        DEMO_BOOKS (default 2): books relayed per coin

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "net/http.hpp"
#include "exchange.hpp"
#include "hub.hpp"

namespace {

using namespace std::chrono_literals;
using hl::hub::Envelope;

// A throwaway key for this run only.
std::string freshKey() {
  // Not every 32-byte value is a valid private key, so a draw that keyFromHex turns down is thrown
  // away and drawn again.
  for (;;) {
    std::array<uint8_t, 32> b;
    hl::random().fill(b);
    std::string hex = hl::toHex(b);
    if (hl::config::keyFromHex(hex)) return hex;
  }
}

// finish() compares this with the exception reports it counted: one for o4 and one for o5. Another
// refused order in run() has to raise it too, or the run ends with status 1.
constexpr int kExpectedExceptions = 2;

// An unset or empty variable gives the fallback. Text that does not start with a number reads as 0
// through atoi, so DEMO_BOOKS=abc relays no books.
int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Script, printer, hub and exchange share one io_context that main() runs on one thread, so the
// counters and lists here need no lock. In return nothing here may block for long: each wait has
// to be a co_await, or the hub and exchange stop answering the service. A step that fails is noted
// by problem() and the script goes on.
class Demo {
 public:
  // The order of the coins matters: the exchange numbers its assets by position in this list, so
  // BTC is asset 0 and ETH asset 1. The io_context is kept by reference and has to outlive the
  // object.
  Demo(boost::asio::io_context& ioc, std::string binary, std::filesystem::path work)
      : ioc_(ioc), hub_(ioc.get_executor()), exch_(ioc.get_executor(), {"BTC", "ETH"}), binary_(std::move(binary)),
        work_(std::move(work)) {}

  // The sections build on each other: positions, resting orders and counters left by one are what
  // the next expects. Only a failed linked() ends the script early, and that path still goes
  // through finish() for the summary and the child process.
  hl::awaitable<int> run() {
    setUp();
    section("Start: the service with two accounts, routes from the hub");
    start();
    if (!co_await linked()) co_return finish();

    section("Books relayed: a snapshot and a ticker for each coin");
    // Both books go out before either wait, so the two coins' tickers may arrive in either order.
    for (int i = 0; i < envInt("DEMO_BOOKS", 2); ++i) {
      exch_.pushBook("BTC");
      exch_.pushBook("ETH");
      co_await expect("market.perp.BTC-USDC", "ticker");
      co_await expect("market.perp.ETH-USDC", "ticker");
    }

    section("A limit order, filled in two parts against a counter-order, with fees");
    // The book is 63990 bid and 64010 asked, so a buy at 64000 crosses nothing and rests as the
    // best bid. That is why the counter-orders below meet o1 and not the standing liquidity.
    command("a1", "o1", R"("symbol":"BTC-USDC","side":"buy","qty":1,"price":64000)");
    co_await expect("order.perp.BTC-USDC.open", R"("order_id":"o1")");
    // A sell limited to 64000 can reach bids at 64000 or higher, which is o1 alone. It takes 0.4
    // of 1 and leaves 0.6, which the next call takes exactly.
    exch_.takeLiquidity("BTC", false, 64000, 0.4);
    co_await expect("order.perp.BTC-USDC.filled", R"("status":"partial")");
    exch_.takeLiquidity("BTC", false, 64000, 0.6);
    co_await expect("order.perp.BTC-USDC.filled", R"("order_id":"o1","account_id":"a1","symbol":"BTC-USDC","side":"buy","orig_qty":1,"qty":1,"filled_qty":1)");
    co_await expect("position.perp.r-btc-a1.BTC-USDC", R"("side":"long","size":1,)");

    section("Reprice, resize and cancel of one order; an expiry of another");
    // 62000, and later 62500, lie below the asks at 64010, so o2 keeps resting while it is
    // amended. The three follow-up commands name the same order_id and differ in topic suffix and
    // meta.
    command("a1", "o2", R"("symbol":"BTC-USDC","side":"buy","qty":0.5,"price":62000)");
    co_await expect("order.perp.BTC-USDC.open", R"("order_id":"o2")");
    command("a1", "o2", R"("symbol":"BTC-USDC","meta":{"new_price":62500})", ".reprice");
    co_await expect("order.perp.BTC-USDC.open", R"("price":62500)");
    command("a1", "o2", R"("symbol":"BTC-USDC","meta":{"new_qty":0.75})", ".resize");
    co_await expect("order.perp.BTC-USDC.open", R"("qty":0.75)");
    command("a1", "o2", R"("symbol":"BTC-USDC")", ".cancel");
    co_await expect("order.perp.BTC-USDC.cancelled", R"("order_id":"o2")");
    command("a1", "o3", R"("symbol":"BTC-USDC","side":"sell","qty":0.2,"price":70000)");
    co_await expect("order.perp.BTC-USDC.open", R"("order_id":"o3")");
    // An expiry travels on a topic of its own with no suffix, yet the expected report is the same
    // cancelled one that a cancel brings.
    command("a1", "o3", R"("symbol":"BTC-USDC")", "", "expiry.perp.BTC-USDC");
    co_await expect("order.perp.BTC-USDC.cancelled", R"("order_id":"o3")");

    section("Refused: a post-only order that would cross, a reduce-only order that would grow");
    // The lowest ETH ask is 310, so a buy at 400 would trade at once. The exchange's placeOne()
    // turns it down, and its error text is what the next line looks for.
    command("a2", "o4", R"("symbol":"ETH-USDC","side":"buy","qty":1,"price":400,"post_only":true)", "", "order.perp.ETH-USDC");
    co_await expect("order.perp.ETH-USDC.exception", "Post only order would have immediately matched");
    // After o1 the account is long 1 BTC, so a buy can only add to the position. placeOne() does
    // not look at a reduce-only flag, so this refusal has to come from the service.
    command("a1", "o5", R"("symbol":"BTC-USDC","side":"buy","qty":0.1,"price":63000,"reduce_only":true)");
    co_await expect("order.perp.BTC-USDC.exception", "reduce_only rejected");

    section("A market order filled on arrival; the position goes flat");
    // It sells the 1 BTC bought through o1 into the bid of 5 at 63990, which brings the position
    // to zero. placeOne() refuses a price of 0, so the service has to send a real limit in its
    // place.
    command("a1", "m1", R"("symbol":"BTC-USDC","side":"sell","qty":1,"price":0)");
    co_await expect("order.perp.BTC-USDC.filled", R"("order_id":"m1")");
    co_await expect("position.perp.r-btc-a1.BTC-USDC", R"("side":"flat")");
    co_await expect("account.perp.a1", R"("equity":)");

    section("A placement whose answer never comes: the order's status at the exchange settles it");
    // The fault hits the next request to /exchange, so it has to be queued before the command.
    // With true the order is carried out although its answer hangs, which leaves an open order for
    // the status query to find.
    exch_.exchangeFaults.push_back({sandbox::Exchange::Fault::Hang, true});
    command("a1", "o7", R"("symbol":"BTC-USDC","side":"buy","qty":0.3,"price":63000)");
    co_await expect("order.perp.BTC-USDC.open", R"("order_id":"o7")");
    if (!co_await logSays("hl: settle place order=o7: exchange says open", 5s)) problem("o7 was not settled by its status");
    // Taking o7 out of the book keeps it from standing open through the sections that follow.
    command("a1", "o7", R"("symbol":"BTC-USDC")", ".cancel");
    co_await expect("order.perp.BTC-USDC.cancelled", R"("order_id":"o7")");

    section("A stream drop with a fill in the gap: reported once after the reconnect");
    // 64005 lies between the bid at 63990 and the ask at 64010: o8 rests, and as the best bid it
    // is the first one a later sell meets.
    command("a1", "o8", R"("symbol":"BTC-USDC","side":"buy","qty":0.2,"price":64005)");
    co_await expect("order.perp.BTC-USDC.open", R"("order_id":"o8")");
    // Refusing comes before dropping. The other way round the service could be back on the stream
    // before the fill, and there would be no gap to test.
    exch_.refuseStream = true;
    exch_.dropConnections();
    while (exch_.sessions() > 0) co_await sleep(20ms);
    std::printf("           exchange stream down; an outside trader fills o8\n");
    // With no session left, the pushed fill reaches nobody. The exchange still keeps it among the
    // wallet's recent fills and sends those when the service subscribes again.
    exch_.takeLiquidity("BTC", false, 64005, 0.2);
    co_await sleep(300ms);
    exch_.refuseStream = false;
    co_await expect("order.perp.BTC-USDC.filled", R"("order_id":"o8","account_id":"a1","symbol":"BTC-USDC","side":"buy","orig_qty":0.2,"qty":0.2,"filled_qty":0.2)");
    if (!co_await logSays("hl: stream gap: 1 missed fill(s) processed", 10s)) problem("the gap's fill was not caught up");

    section("A ladder of ten orders in one request, and its ten cancels in one request");
    // Each burst arrives while the account's previous request is still being answered,
    // so it waits whole for the command task and goes as one action.
    exch_.exchangeFaults.push_back({sandbox::Exchange::Fault::Delay, true, 300});
    // l0 is the order whose answer the queued fault holds back for 300 ms. The pause of 100 ms
    // lets it go out first, so l1 to l10 arrive while it is still unanswered.
    command("a1", "l0", R"("symbol":"BTC-USDC","side":"buy","qty":0.01,"price":59000)");
    co_await sleep(100ms);
    for (int i = 1; i <= 10; ++i)
      command("a1", "l" + std::to_string(i),
              R"("symbol":"BTC-USDC","side":"buy","qty":0.01,"price":)" + std::to_string(60000 + 100 * i));
    // The closing quote added to the needle matters: without it, l1 would also match the report of
    // l10.
    for (int i = 0; i <= 10; ++i) co_await expect("order.perp.BTC-USDC.open", R"("order_id":"l)" + std::to_string(i) + "\"");
    // The first delay was used up by l0's placement, so the cancels need one of their own.
    exch_.exchangeFaults.push_back({sandbox::Exchange::Fault::Delay, true, 300});
    command("a1", "l0", R"("symbol":"BTC-USDC")", ".cancel");
    co_await sleep(100ms);
    for (int i = 1; i <= 10; ++i) command("a1", "l" + std::to_string(i), R"("symbol":"BTC-USDC")", ".cancel");
    for (int i = 0; i <= 10; ++i)
      co_await expect("order.perp.BTC-USDC.cancelled", R"("order_id":"l)" + std::to_string(i) + "\"");
    if (!co_await logSays("hl: place: 10 orders in one request", 5s)) problem("the ladder was not one request");
    if (!co_await logSays("hl: cancel: 10 orders in one request", 5s)) problem("the ladder's cancels were not one request");
    co_await sleep(60ms);  // the printer shows what came first
    std::printf("           the exchange's requests for it: ");
    // The last four recorded actions are printed. When the bursts went out whole, they read: order
    // of 1, order of 10, cancel of 1, cancel of 10.
    for (size_t i = exch_.actions.size() - 4; i < exch_.actions.size(); ++i)
      std::printf("%s%s of %zu", i + 4 == exch_.actions.size() ? "" : ", ", exch_.actions[i].type.c_str(),
                  exch_.actions[i].elements.size());
    std::printf("\n");

    section("The operator's view: readiness and what the service counted so far");
    // The view checks for exactly three filled orders of a1 and one reconnect, so an extra fill or
    // stream drop scripted above this point changes the numbers it has to expect.
    co_await operatorView();

    section("A restart with an order still open: reconciliation finds it, a later fill reports on it");
    // ETH stands at 290 bid and 310 asked, so a buy at 295 rests as the best bid. The exchange
    // lives in this process, so o6 stays in its book while the service is down.
    command("a2", "o6", R"("symbol":"ETH-USDC","side":"buy","qty":2,"price":295)", "", "order.perp.ETH-USDC");
    co_await expect("order.perp.ETH-USDC.open", R"("order_id":"o6")");
    co_await stop();
    start();
    if (!co_await linked()) co_return finish();
    if (!co_await logSays("hl: reconcile order=o6 cloid=", 10s)) problem("o6 was not reconciled");
    exch_.takeLiquidity("ETH", false, 295, 2);
    co_await expect("order.perp.ETH-USDC.filled", R"("order_id":"o6","account_id":"a2")");
    co_await expect("position.perp.r-eth-a2.ETH-USDC", R"("funding_rate":)");

    section("A quiet while: positions and accounts every second");
    co_await sleep(std::chrono::seconds(envInt("DEMO_SECONDS", 3)));
    // Stopping here, and not leaving it to finish(), gives the service a SIGTERM and gets its exit
    // status checked.
    co_await stop();
    co_return finish();
  }

 private:
  // This has to be done before start(): the service reads the configuration, fetches its routes
  // and signs with keys the exchange must already know.
  void setUp() {
    std::filesystem::create_directories(work_);
    std::filesystem::remove(work_ / "service.log");  // lines of an earlier run must not count
    // The exchange refuses an action whose recovered signer it does not know, so the address of
    // each key is registered first.
    for (const auto& k : {keyA_, keyB_}) exch_.addAccount("0x" + hl::toHex(hl::config::keyFromHex(k)->address));
    // Each coin gets one bid and one ask of size 5, 10 either side of its middle price: 63990 and
    // 64010 for BTC, 290 and 310 for ETH. The limit prices in run() are chosen around these.
    for (auto [coin, mid] : {std::pair{"BTC", 64000.0}, std::pair{"ETH", 300.0}}) {
      exch_.addLiquidity(coin, true, mid - 10, 5);
      exch_.addLiquidity(coin, false, mid + 10, 5);
    }
    exch_.setAssetCtx("BTC", "0.0000125", "64001");
    // An empty oracle price leaves that field out of the message, so the two coins cover both
    // forms.
    exch_.setAssetCtx("ETH", "-0.00002", "");
    // The parts are joined without escaping, so ids and symbols must be plain text. The topics
    // named here are the ones run() sends its commands on and waits for.
    auto route = [](std::string id, std::string account, std::string symbol) {
      return R"({"route_id":")" + id + R"(","account_id":")" + account + R"(","symbol":")" + symbol +
             R"(","venue":"perp","taker_fee_percent":0.045,"topics":{"market":"market.perp.)" + symbol +
             R"(","order":"order.perp.)" + symbol + "\"}}";
    };
    hub_.setRoutes("[" + route("r-btc-a1", "a1", "BTC-USDC") + "," + route("r-eth-a2", "a2", "ETH-USDC") + "]");
    // The configuration holds the run's throwaway keys: readable by this user only.
    std::ofstream(work_ / "config.yml") << "name: demo\nvenue: perp\ncorvane_ws_url: " << hub_.wsURL()
                                        << "\nhl_rest_url: " << exch_.restURL() << "\nhl_ws_url: " << exch_.wsURL()
                                        << "\nreconnect_base_ms: 100\nrequest_timeout_ms: 1000\nmetrics_listen: 127.0.0.1:0\nsymbols:\n  - {coin: BTC, symbol: BTC-USDC}\n"
                                           "  - {coin: ETH, symbol: ETH-USDC}\naccounts:\n"
                                           "  - {account_id: a1, private_key_hex: "
                                        << keyA_ << "}\n  - {account_id: a2, private_key_hex: " << keyB_ << "}\n";
    std::filesystem::permissions(work_ / "config.yml", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    boost::asio::co_spawn(ioc_, printer(), boost::asio::detached);
  }

  // starts_ goes up before the fork because logSays() measures its count of log lines against it.
  // If the fork fails, pid_ is -1, which stop() and finish() read as no process.
  void start() {
    ++starts_;
    const std::string log = (work_ / "service.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The log is opened for appending so that the restarted service adds to the first one's
      // lines, which logSays() counts together.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) ::dup2(fd, STDERR_FILENO);
      std::string config = (work_ / "config.yml").string();
      ::execl(binary_.c_str(), binary_.c_str(), "-config", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // Polling with WNOHANG between short sleeps keeps the hub and exchange running, so the service
  // can still talk to both while it shuts down. A blocking wait would freeze them.
  hl::awaitable<void> stop() {
    if (pid_ <= 0) co_return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) co_await sleep(50ms);
    std::printf("           service stopped, exit status %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) problem("the service did not stop cleanly");
    // Clearing the id keeps finish() from signalling a process number that no longer belongs to
    // the run.
    pid_ = -1;
  }

  // The second wait starts only once the first has succeeded, so this can take up to 30 seconds in
  // all.
  hl::awaitable<bool> linked() {
    const bool up = co_await logSays("hl_ws: connected", 15s) && co_await logSays("corvane: connected", 15s);
    if (!up) problem("the service did not connect (see " + (work_ / "service.log").string() + ")");
    co_return up;
  }

  // True once the service's log holds `text` as often as the service was started.
  hl::awaitable<bool> logSays(std::string text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::ifstream in(work_ / "service.log");
      std::string all((std::istreambuf_iterator<char>(in)), {});
      size_t n = 0;
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
      // The reconcile line is let through on a single appearance: by then the service has been
      // started twice, but only the second start has an open order to find.
      if (n >= static_cast<size_t>(starts_) || (n > 0 && text.starts_with("hl: reconcile"))) co_return true;
      if (std::chrono::steady_clock::now() >= end) co_return false;
      co_await sleep(50ms);
    }
  }

  // Asks the service's metrics endpoint what a monitoring system would see: /readyz, and
  // the counters of account a1's orders, fills and the links.
  hl::awaitable<void> operatorView() {
    std::ifstream in(work_ / "service.log");
    std::string log((std::istreambuf_iterator<char>(in)), {});
    const std::string mark = "hyperliquid: metrics on ";
    // The configuration asks for port 0, so the system picks the port and only the log tells
    // which. The last mention is taken, as an append-only log may hold those of earlier starts.
    const size_t at = log.rfind(mark);
    if (at == std::string::npos) {
      problem("no metrics endpoint in the service's log");
      co_return;
    }
    const std::string base = log.substr(at + mark.size(), log.find("/metrics", at) - at - mark.size());
    hl::net::HttpClient http(ioc_.get_executor());
    hl::StopSignal never(ioc_.get_executor());
    auto ready = co_await http.get(hl::background(never).withTimeout(5s), base + "/readyz");
    auto metrics = co_await http.get(hl::background(never).withTimeout(5s), base + "/metrics");
    if (!ready || !metrics) {
      problem("the metrics endpoint did not answer");
      co_return;
    }
    std::printf("           GET %s/readyz: %d %s", base.c_str(), ready->status, ready->body.c_str());
    std::istringstream lines(metrics->body);
    std::map<std::string, std::string> value;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("hyperliquid_orders_total{account=\"a1\"") && !line.starts_with("hyperliquid_fills_total") &&
          !line.starts_with("hyperliquid_link_") && !line.starts_with("hyperliquid_book_age_seconds"))
        continue;
      std::printf("           %s\n", line.c_str());
      // A line splits at its last space: a metric name with its labels becomes the key, the number
      // after it the value. A metric that is absent reads as empty text in the checks below and so
      // counts as a problem.
      value[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
    }
    std::fflush(stdout);
    if (ready->status != 200) problem("not ready after the stream came back");
    // o1, m1 and o8 filled; the stream dropped once.
    if (value["hyperliquid_orders_total{account=\"a1\",outcome=\"filled\"}"] != "3") problem("a1's filled orders miscounted");
    if (value["hyperliquid_link_reconnects_total{link=\"exchange\"}"] != "1") problem("the stream's reconnect not counted");
  }

  // Builds the hub's order envelope. The fields are a piece of JSON pasted in after the status, so
  // they must be well formed and hold at least one member. With suffix ".cancel" the default topic
  // becomes order.perp.BTC-USDC.cancel.
  void command(const std::string& account, const std::string& id, const std::string& fields,
               const std::string& suffix = "", std::string topic = "order.perp.BTC-USDC") {
    Envelope e;
    e.ID = hl::hub::newID();
    e.Type = "order";
    e.Version = "1.1";
    e.Topic = topic + suffix;
    e.Payload.text = R"({"order_id":")" + id + R"(","account_id":")" + account + R"(","status":"new",)" + fields + "}";
    hub_.inject(e);
    ++commands_;
  }

  // Waits for an envelope on `topic` whose type or payload holds `needle`.
  hl::awaitable<void> expect(std::string topic, std::string needle) {
    // "ticker" matches by type, while a needle such as "qty":0.75 is looked for as plain text.
    // Longer needles therefore rely on the order and spelling of the fields in the service's
    // payload.
    std::function<bool(const Envelope&)> match = [topic, needle](const Envelope& e) {
      return e.Topic == topic && (e.Type == needle || e.Payload.text.find(needle) != std::string::npos);
    };
    if (!co_await hub_.waitPublished(match, 10s, seen_)) problem("no " + needle + " on " + topic);
  }

  // printed_ is shared with section() and finish(), which print the backlog themselves, so each
  // envelope is handled once and in order whoever gets to it first. The loop has no end of its
  // own; main() stops the io_context under it.
  hl::awaitable<void> printer() {
    for (;;) {
      for (; printed_ < hub_.published.size(); ++printed_) print(hub_.published[printed_]);
      co_await sleep(20ms);
    }
  }

  void print(const Envelope& e) {
    std::string fields;
    auto p = hl::json::decodeAs<hl::JsonObject>(e.Payload.text);
    // Appends key=value for text, numbers and objects. An absent key, a value of another kind or
    // an unreadable payload adds nothing.
    auto show = [&](const char* key) {
      if (!p) return;
      auto it = p->find(key);
      if (it == p->end()) return;
      std::string v;
      if (auto s = it->second.str()) v = *s;
      if (auto n = it->second.number()) v = hl::json::encode(*n).value_or("");
      if (auto o = std::get_if<hl::JsonObject>(&it->second.v)) v = hl::json::encode(*o).value_or("");
      if (!v.empty()) fields += std::string(key) + "=" + v + " ";
    };
    if (e.Type == "order") {
      for (auto k : {"status", "order_id", "account_id", "side", "qty", "price", "filled_qty", "leaves_qty", "fee", "meta"}) show(k);
      std::string status = "?";
      if (p) {
        if (auto it = p->find("status"); it != p->end() && it->second.str()) status = *it->second.str();
      }
      // Counting happens while printing, so finish() has to print what is left before it compares
      // the exceptions.
      ++reports_[status];
    } else if (e.Type == "position") {
      for (auto k : {"side", "size", "fee", "funding_rate", "next_funding_amount"}) show(k);
    } else if (e.Type == "account") {
      for (auto k : {"equity", "unrealized_pnl", "total_fee"}) show(k);
    } else if (e.Type == "ticker") {
      for (auto k : {"price", "best_bid", "best_ask"}) show(k);
      ++books_;
    } else if (e.Type == "snapshot") {
      fields = "book levels";
    } else {
      fields = e.Payload.text.substr(0, 80);
    }
    // The once-a-second positions and accounts are summarised, not repeated.
    const bool periodic = e.Type == "position" || e.Type == "account";
    // A periodic line is shown only when its topic and shown fields have not been seen together
    // before, so a position that returns to an earlier state is not printed again.
    if (periodic && !repeated_.insert(e.Topic + fields).second) return;
    // TS is divided down from nanoseconds to milliseconds and cut to one day. For example
    // 3,723,004 ms prints as 01:02:03.004.
    auto ms = (e.TS / 1'000'000) % 86'400'000;
    std::printf("%02lld:%02lld:%02lld.%03lld  %-36s %-9s %s\n", static_cast<long long>(ms / 3'600'000),
                static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000), e.Topic.c_str(), e.Type.c_str(), fields.c_str());
    std::fflush(stdout);
  }

  // Printing the backlog first keeps earlier envelopes under their own heading. seen_ then marks
  // where this section starts, and expect() passes it to the hub.
  void section(const std::string& title) {
    for (; printed_ < hub_.published.size(); ++printed_) print(hub_.published[printed_]);
    seen_ = hub_.published.size();
    std::printf("\n== %s\n", title.c_str());
    std::fflush(stdout);
  }

  void problem(std::string what) {
    std::printf("!! %s\n", what.c_str());
    problems_.push_back(std::move(what));
  }

  hl::awaitable<void> sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(ioc_, d);
    co_await t.async_wait(hl::kUseTuple);
  }

  // The returned number becomes the exit status of the program.
  int finish() {
    for (; printed_ < hub_.published.size(); ++printed_) print(hub_.published[printed_]);
    // The two refusals are the only exceptions the script asks for.
    if (reports_["exception"] != kExpectedExceptions)
      problem(std::to_string(reports_["exception"]) + " exception reports where " + std::to_string(kExpectedExceptions) +
              " were expected");
    std::printf("\n== Summary\norders sent: %d; order reports:", commands_);
    for (const auto& [status, n] : reports_) std::printf(" %s=%d", status.c_str(), n);
    std::printf("; tickers: %d; envelopes: %zu\n", books_, hub_.published.size());
    if (problems_.empty()) {
      std::printf("everything expected came; nothing unexpected\n");
    } else {
      for (const auto& p : problems_) std::printf("unexpected: %s\n", p.c_str());
    }
    std::fflush(stdout);
    // A child is left here only when linked() failed, since the full script has already been
    // through stop().
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    return problems_.empty() ? 0 : 1;
  }

  boost::asio::io_context& ioc_;
  sandbox::Hub hub_;
  sandbox::Exchange exch_;
  std::string binary_;
  std::filesystem::path work_;
  // keyA_ signs for account a1 and keyB_ for a2. They are drawn anew for each Demo object, so a
  // run's accounts differ from the last one's.
  std::string keyA_ = freshKey(), keyB_ = freshKey();
  pid_t pid_ = -1;
  int starts_ = 0;
  // Both are positions in hub_.published, which must therefore only grow during a run.
  size_t seen_ = 0, printed_ = 0;
  int commands_ = 0, books_ = 0;
  std::map<std::string, int> reports_;
  std::set<std::string> repeated_;
  std::vector<std::string> problems_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: demo SERVICE_BINARY [WORK_DIR]\n");
    return 2;
  }
  std::filesystem::path work = argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "hyperliquid-demo";
  boost::asio::io_context ioc(1);
  Demo demo(ioc, argv[1], work);
  // The status stays 1 unless the script itself hands back its result, so a loop that ends early
  // does not pass for success.
  int status = 1;
  // The printer and the two servers would keep run() busy for good, so the end of the script has
  // to stop the context. An exception out of the script counts as failure.
  boost::asio::co_spawn(ioc, demo.run(), [&](std::exception_ptr e, int s) {
    status = e ? 1 : s;
    ioc.stop();
  });
  ioc.run();
  return status;
}
