#pragma once
// systemd's service notifications over its datagram protocol: READY=1 once start-up is
// done and both links are up, STATUS= with the links' state, WATCHDOG=1 from the event
// loop, STOPPING=1 at a stop. Without NOTIFY_SOCKET every call does nothing.

#include <optional>
#include <string>
#include <string_view>

#include "core/stop.hpp"

namespace hl::app {

class Notifier {
 public:
  // From NOTIFY_SOCKET and WATCHDOG_USEC (and WATCHDOG_PID, when set, naming this process).
  static Notifier fromEnvironment();

  bool enabled() const { return !path_.empty(); }
  // One datagram; never blocks, and a failure only means systemd does not hear it.
  void send(std::string_view message) const;
  // How often the watchdog wants to hear from the loop (half its interval), if at all.
  std::optional<Nanos> watchdogEvery() const { return watchdogEvery_; }

  // What the links say; sends STATUS= on every change and READY=1 the first time both
  // are up after start-up is done.
  void links(bool hubUp, bool venueUp);
  void startupDone();
  // STOPPING=1; the links' state is not reported after it.
  void stopping();

 private:
  void update();

  std::string path_;
  std::optional<Nanos> watchdogEvery_;
  bool hubUp_ = false, venueUp_ = false, started_ = false, ready_ = false, stopping_ = false;
  std::string lastStatus_;
};

// Keeps telling the watchdog that the event loop turns, until the stop signal.
awaitable<void> runWatchdog(StopSignal& stop, const Notifier& n);

}  // namespace hl::app
