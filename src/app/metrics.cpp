/*
 * Answers the operator's requests from the live service state, without waiting on anything.
 * answerOperator chooses a reply by method and path; for the metrics page it calls renderMetrics,
 * which writes one family after another into a single MetricsText and ends with the process's own
 * figures. The readiness reply and the ready gauge both go through notReady, so they cannot
 * disagree. Requests can arrive while start-up is still building the service, so the sections on
 * the hub connection, accounts and books are each left out until their objects exist.
 */
#include "app/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/service.hpp"
#include "core/metrics.hpp"
#include "venue/budget.hpp"
#include "venue/info.hpp"

namespace hl::app {
namespace {

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// Keeps the fraction: 1,500 ms becomes 1.5, where a cast to whole seconds would give 1.
double seconds(Nanos d) { return std::chrono::duration<double>(d).count(); }

// The process's start from the kernel's view (ticks after boot, plus the boot time),
// read once; the service's own start if /proc cannot say.
double processStartSeconds(const Service& svc) {
  // A static local is computed on the first call only, so the value, including either fallback,
  // stays the same for every later scrape.
  static const double start = [&] {
    std::ifstream statFile("/proc/self/stat"), sysStat("/proc/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    // Stays negative when no btime line is found, which the test below treats as unknown.
    double bootTime = -1;
    for (std::string line; std::getline(sysStat, line);)
      if (line.starts_with("btime ")) bootTime = std::stod(line.substr(6));
    // Fields after the command name (which may hold spaces) start at the state, field 3.
    const size_t close = stat.rfind(')');
    // The search runs from the end because the command name may itself contain a closing bracket;
    // only the last one surely ends it.
    if (bootTime < 0 || close == std::string::npos) return static_cast<double>(svc.startWallNs) / 1e9;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // i is the number of the next field to read. The loop consumes fields 3 to 21 and leaves the
    // stream just before field 22, the start time in clock ticks.
    for (int i = 3; i < 22 && rest >> field;) ++i;
    unsigned long long ticks = 0;
    if (!(rest >> ticks)) return static_cast<double>(svc.startWallNs) / 1e9;
    // With a boot time of 1700000000, 12345 ticks and 100 ticks per second, the start is
    // 1700000123.45.
    return bootTime + static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }();
  return start;
}

// What the kernel says of this process. Reads of /proc are answered from kernel memory,
// never from a disk, so they do not hold up the loop.
void processSeries(MetricsText& m, const Service& svc) {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  // Whole seconds and microseconds are summed apart, and no carry is needed: 2 s + 1 s and 700000
  // + 600000 microseconds give 3 + 1.3 = 4.3.
  const double cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                     static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  m.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  m.sample("process_cpu_seconds_total", {}, cpu);

  // statm counts pages, total first and resident second, so both are multiplied by the page size:
  // 2500 pages of 4096 bytes are 10240000 bytes. If the file cannot be read, both gauges show 0.
  unsigned long long pagesVirtual = 0, pagesResident = 0;
  std::ifstream("/proc/self/statm") >> pagesVirtual >> pagesResident;
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  m.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  m.sample("process_resident_memory_bytes", {}, uint64_t(pagesResident * page));
  m.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  m.sample("process_virtual_memory_bytes", {}, uint64_t(pagesVirtual * page));

  uint64_t fds = 0;
  // Skipping names that begin with a dot leaves out the directory's own "." and ".." entries. If
  // the directory cannot be opened the gauge shows 0.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++fds;
    closedir(d);
    --fds;  // the one this count opened
  }
  m.family("process_open_fds", "gauge", "Number of open file descriptors.");
  m.sample("process_open_fds", {}, fds);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  m.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  // This is the soft limit, the one at which opening another descriptor starts to fail, not the
  // hard ceiling it may be raised to.
  m.sample("process_max_fds", {}, uint64_t(lim.rlim_cur));

  m.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  m.sample("process_start_time_seconds", {}, processStartSeconds(svc));
}

}  // namespace

// The order of the tests decides the wording. Link states are mentioned only once start-up is
// done, and the test for both links must come before the single ones, or a double outage would
// name the hub alone.
std::string notReady(const Service& svc) {
  if (!svc.startupDone) return "start-up not done";
  if (!svc.hub.up && !svc.venue.up) return "hub link down, exchange stream down";
  if (!svc.hub.up) return "hub link down";
  if (!svc.venue.up) return "exchange stream down";
  return {};
}

// Each family is opened before its samples, and a family's samples stay together, as the text
// format expects. The clock is read once so that all book ages are measured from the same moment.
std::string renderMetrics(const Service& svc) {
  MetricsText m;
  const TimePoint now = SteadyClock::now();

  m.family("hyperliquid_ready", "gauge", "1 once start-up is done and both links are up.");
  m.sample("hyperliquid_ready", {}, uint64_t(notReady(svc).empty()));
  m.family("hyperliquid_link_up", "gauge", "1 while the link is up: the hub link, the exchange's stream.");
  m.sample("hyperliquid_link_up", {{"link", "hub"}}, uint64_t(svc.hub.up));
  m.sample("hyperliquid_link_up", {{"link", "exchange"}}, uint64_t(svc.venue.up));
  m.family("hyperliquid_link_reconnects_total", "counter", "Times the link came up again after its first time.");
  // The first time up is not a reconnect: ups of 0 and 1 both give 0, and 3 gives 2. Without the
  // test, subtracting from an unsigned 0 would wrap to a huge count.
  m.sample("hyperliquid_link_reconnects_total", {{"link", "hub"}}, svc.hub.ups > 0 ? svc.hub.ups - 1 : 0);
  m.sample("hyperliquid_link_reconnects_total", {{"link", "exchange"}}, svc.venue.ups > 0 ? svc.venue.ups - 1 : 0);

  // The connection is created only after the asset indexes are known, so an early scrape finds a
  // null pointer here and omits these families.
  if (svc.hubConn) {
    const hub::Outbound& q = svc.hubConn->send;
    const hub::EnvelopeCounts& c = q.counts();
    m.family("hyperliquid_envelopes_sent_total", "counter", "Envelopes written to the hub, by kind.");
    // The same index picks the label and the counter, so kKindNames must keep the order in which
    // the counts are stored; otherwise values appear under the wrong kind.
    for (size_t k = 0; k < hub::kKindNames.size(); ++k)
      m.sample("hyperliquid_envelopes_sent_total", {{"kind", hub::kKindNames[k]}}, c.sent[k]);
    m.family("hyperliquid_envelopes_dropped_total", "counter",
             "Envelopes never written to the hub, by kind and reason.");
    // Only the drops that can happen: order reports are never replaced, and only order
    // reports and market data have a limit on room.
    const auto possible = [](size_t k, size_t r) {
      // For example, an order with reason replaced is left out, while market data with reason
      // noRoom is kept. A reason not named here is exported for every kind.
      if (r == size_t(hub::Drop::replaced)) return k != size_t(hub::Kind::order);
      if (r == size_t(hub::Drop::noRoom)) return k == size_t(hub::Kind::order) || k == size_t(hub::Kind::market);
      return true;
    };
    for (size_t k = 0; k < hub::kKindNames.size(); ++k)
      for (size_t r = 0; r < hub::kDropNames.size(); ++r)
        if (possible(k, r))
          m.sample("hyperliquid_envelopes_dropped_total", {{"kind", hub::kKindNames[k]}, {"reason", hub::kDropNames[r]}},
                   c.dropped[k][r]);
    m.family("hyperliquid_outbound_queue_depth", "gauge", "Envelopes waiting for the hub link, by lane.");
    m.sample("hyperliquid_outbound_queue_depth", {{"lane", "order"}}, uint64_t(q.orders()));
    m.sample("hyperliquid_outbound_queue_depth", {{"lane", "state"}}, uint64_t(q.states()));
    m.sample("hyperliquid_outbound_queue_depth", {{"lane", "market"}}, uint64_t(q.market()));
  }

  // Start-up appends an account only after its manager is built, so mgr can be used below without
  // a null test.
  if (!svc.accounts.empty()) {
    m.family("hyperliquid_orders_total", "counter", "What became of the account's orders and commands, by outcome.");
    for (const auto& a : svc.accounts) {
      const auto& c = a->mgr->counts();
      // Pairing each label with its counter in one table means a new outcome needs one entry here.
      // Outcomes that have not happened yet are still exported, as 0.
      const std::pair<std::string_view, uint64_t> outcomes[] = {
          {"placed", c.placed},         {"rested", c.rested},   {"filled", c.filled},
          {"cancelled", c.cancelled},   {"refused", c.refused}, {"outcome_unknown", c.unknown}};
      for (const auto& [name, n] : outcomes)
        m.sample("hyperliquid_orders_total", {{"account", a->id}, {"outcome", name}}, n);
    }
    m.family("hyperliquid_fills_total", "counter", "Fills of the account's wallet, each trade counted once.");
    for (const auto& a : svc.accounts) m.sample("hyperliquid_fills_total", {{"account", a->id}}, a->mgr->counts().fills);
    m.family("hyperliquid_command_write_seconds", "histogram",
             "From an order command's arrival to its signed request written to the exchange.");
    // The accounts are walked again for each family rather than once for all, because one family's
    // samples may not be interleaved with another's.
    for (const auto& a : svc.accounts)
      m.histogram("hyperliquid_command_write_seconds", {{"account", a->id}}, a->mgr->counts().commandToWrite);
  }

  // The budget and the request latencies further down are reached through free functions, not
  // through svc, so they need no guard for an unfinished start-up.
  const auto& b = venue::budget().counts();
  m.family("hyperliquid_request_weight_spent_total", "counter",
           "Weight of the exchange's per-IP request budget the process spent.");
  m.sample("hyperliquid_request_weight_spent_total", {}, b.spent);
  m.family("hyperliquid_request_weight_in_window", "gauge", "Weight spent in the last minute.");
  m.sample("hyperliquid_request_weight_in_window", {}, static_cast<uint64_t>(venue::budget().spentInWindow()));
  m.family("hyperliquid_request_budget_waits_total", "counter",
           "Requests that waited for room in the budget or for their rank's back-off, by rank.");
  for (size_t r = 0; r < venue::kRankNames.size(); ++r)
    m.sample("hyperliquid_request_budget_waits_total", {{"rank", venue::kRankNames[r]}}, b.waits[r]);
  m.family("hyperliquid_rate_limited_total", "counter", "Answers of 429 (rate limited) from the exchange, by rank.");
  for (size_t r = 0; r < venue::kRankNames.size(); ++r)
    m.sample("hyperliquid_rate_limited_total", {{"rank", venue::kRankNames[r]}}, b.limited[r]);

  m.family("hyperliquid_venue_request_seconds", "histogram", "Requests to the exchange's REST endpoint, by action.");
  const auto& latency = venue::requestLatency();
  // The latency table sets the number of rounds, so kCallNames needs a name for each of its
  // entries, in the same order.
  for (size_t i = 0; i < latency.size(); ++i)
    m.histogram("hyperliquid_venue_request_seconds", {{"action", venue::kCallNames[i]}}, latency[i]);

  if (!svc.states.empty()) {
    m.family("hyperliquid_book_age_seconds", "gauge",
             "Seconds since the coin's latest book came (since start-up while none has).");
    // Start-up creates a coin's entry and its book without suspending in between, so a scrape on
    // the same event loop never meets an entry whose book is null.
    for (const auto& [coin, st] : svc.states) {
      const TimePoint last = st.book->storedAt();
      // A default TimePoint means no book has been stored. For a service started at 10:00:00 and
      // scraped at 10:00:45, a coin without a book shows 45, and one whose book came at 10:00:40
      // shows 5. A coin that never receives data therefore looks ever older instead of fresh.
      m.sample("hyperliquid_book_age_seconds", {{"coin", coin}}, seconds(now - (last != TimePoint{} ? last : svc.startedAt)));
    }
  }

  processSeries(m, svc);
  return m.take();
}

// Paths are compared whole, and another method on a known path also gets the 404.
net::Reply answerOperator(const Service& svc, std::string_view method, std::string_view path) {
  if (method == "GET") {
    if (path == "/metrics") return {200, std::string(kMetricsType), renderMetrics(svc)};
    // Looks at no state on purpose: being able to answer already shows that the loop turns, and a
    // link outage must not make the process look dead.
    if (path == "/livez") return {200, "text/plain; charset=utf-8", "ok\n"};
    if (path == "/readyz") {
      auto why = notReady(svc);
      if (why.empty()) return {200, "text/plain; charset=utf-8", "ready\n"};
      // The 503 lets a probe decide by status alone, while the body gives a person the reason,
      // such as "not ready: hub link down".
      return {503, "text/plain; charset=utf-8", "not ready: " + why + "\n"};
    }
  }
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

}  // namespace hl::app
