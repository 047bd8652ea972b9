/*
 * Checks how Notifier::fromEnvironment works out its watchdog interval from three environment
 * variables. They are process-wide, so each row writes or removes all three before the call and
 * inherits nothing from the row before.
 */
#include "app/notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace hl::app {
namespace {

using namespace std::chrono_literals;

// An empty value removes the variable, so a row with "" tests an absent variable, not one that is
// set but empty.
void setOrUnset(const char* name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

// The watchdog hears from the loop at half its interval, and only when it watches this process.
TEST(Notifier, WatchdogFromTheEnvironment) {
  // The second number only has to differ from this process's own; no process with it need exist.
  const std::string self = std::to_string(::getpid()), other = std::to_string(::getpid() + 1);
  struct Case {
    const char* name;
    std::string socket, usec, pid;
    std::optional<Nanos> every;
  } cases[] = {
      {"interval, no pid", "/run/notify", "30000000", "", Nanos(15s)},
      {"interval, this pid", "/run/notify", "30000000", self, Nanos(15s)},
      {"interval, another process's pid", "/run/notify", "30000000", other, std::nullopt},
      {"no interval", "/run/notify", "", "", std::nullopt},
      {"zero interval", "/run/notify", "0", "", std::nullopt},
      {"no socket", "", "30000000", "", std::nullopt},
  };
  for (const auto& c : cases) {
    setOrUnset("NOTIFY_SOCKET", c.socket);
    setOrUnset("WATCHDOG_USEC", c.usec);
    setOrUnset("WATCHDOG_PID", c.pid);
    EXPECT_EQ(Notifier::fromEnvironment().watchdogEvery(), c.every) << c.name;
  }
  // Leaves no socket or interval behind for later tests in the same process.
  for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(v);
}

}  // namespace
}  // namespace hl::app
