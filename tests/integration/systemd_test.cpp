// The service under systemd: readiness, status, the watchdog and the stop, heard on a
// notify socket of the test's own.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include "support/service.hpp"

namespace hl {
namespace {

using namespace std::chrono_literals;

// A datagram socket standing in for systemd's.
struct NotifySocket {
  int fd = -1;
  std::string path;
  // One entry per datagram, in arrival order; it grows only when read() is called.
  std::vector<std::string> heard;
  explicit NotifySocket(std::string p) : path(std::move(p)) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // No terminator is copied: the zeroed addr supplies it, so the path must be shorter than
    // sun_path.
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { ::close(fd); }
  void read() {
    char buf[512];
    // The socket is non-blocking, so an empty queue makes recv return -1 and ends the loop instead
    // of stalling the test.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) heard.emplace_back(buf, static_cast<size_t>(n));
  }
  // Counts datagrams containing the text, so "READY=1" also matches a message that carries a
  // STATUS line after it.
  size_t count(std::string_view needle) const {
    return std::count_if(heard.begin(), heard.end(), [&](const std::string& m) { return m.find(needle) != m.npos; });
  }
};

TEST(Systemd, ReadyOnceBothLinksAreUpThenWatchdogAndStopping) {
  test::TempDir dir;
  NotifySocket notify((dir.path() / "notify").string());
  test::EnvScope env;
  env.set("NOTIFY_SOCKET", notify.path);
  // In microseconds: a 0.2 s watchdog period.
  env.set("WATCHDOG_USEC", "200000");
  env.unset("WATCHDOG_PID");
  test::ServiceUnderTest s;
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await test::eventually([&] {
      // Each poll drains the socket first, since the counts see only what has been read.
      notify.read();
      return notify.count("READY=1") == 1 && notify.count("WATCHDOG=1") >= 3;
    }));
    EXPECT_TRUE(co_await s.stopAndWait());
    // Picks up what was sent between the last poll and the end of the stop.
    notify.read();
  });
  std::vector<std::string> states;  // everything but the watchdog's
  for (const auto& m : notify.heard)
    if (m != "WATCHDOG=1") states.push_back(m);
  // Stops the test here if too few states came, as size() - 2 below would be out of range.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), "STATUS=hub reconnecting, exchange reconnecting");
  EXPECT_EQ(states.back(), "STOPPING=1");
  EXPECT_EQ(states[states.size() - 2], "READY=1\nSTATUS=hub connected, exchange connected");
  EXPECT_EQ(notify.count("READY=1"), 1u);
}

TEST(Systemd, WithoutANotifySocketNothingIsSent) {
  test::TempDir dir;
  NotifySocket notify((dir.path() / "notify").string());
  test::EnvScope env;
  env.unset("NOTIFY_SOCKET");
  env.set("WATCHDOG_USEC", "100000");
  test::ServiceUnderTest s;
  test::runAsync(s.ioc, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await s.up());
    // The predicate never holds, so this waits the full 300 ms, three times the 100 ms watchdog
    // setting.
    co_await test::eventually([] { return false; }, 300ms);
    EXPECT_TRUE(co_await s.stopAndWait());
  });
  notify.read();
  EXPECT_TRUE(notify.heard.empty());
}

}  // namespace
}  // namespace hl
