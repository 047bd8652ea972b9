/*
 * Tells systemd about the service's state through the socket named in the environment. Link and
 * start-up changes are stored first and then pass through update, which decides whether anything
 * is worth sending. The watchdog coroutine sends on its own timer, independently of that state.
 */
#include "app/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/ticker.hpp"

namespace hl::app {

Notifier Notifier::fromEnvironment() {
  Notifier n;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // A path, or "@name" in the abstract namespace.
  if (socket && (*socket == '/' || *socket == '@') && std::strlen(socket) < sizeof(sockaddr_un::sun_path))
    n.path_ = socket;
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  const bool forUs = !pid || !*pid || std::atoll(pid) == static_cast<long long>(::getpid());
  if (n.enabled() && usec && forUs) {
    const long long us = std::atoll(usec);
    // An interval of 30,000,000 µs gives a message every 15 s, so one late tick does not miss the
    // deadline.
    if (us > 0) n.watchdogEvery_ = std::chrono::microseconds(us / 2);
  }
  return n;
}

void Notifier::send(std::string_view message) const {
  if (!enabled()) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // A leading zero byte marks an abstract name, which is delimited by length alone; len therefore
  // counts just the name's own bytes.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  ::close(fd);
}

void Notifier::links(bool hubUp, bool venueUp) {
  hubUp_ = hubUp;
  venueUp_ = venueUp;
  update();
}

void Notifier::startupDone() {
  started_ = true;
  update();
}

void Notifier::stopping() {
  stopping_ = true;
  send("STOPPING=1");
}

void Notifier::update() {
  if (stopping_) return;
  std::string status = std::string("STATUS=hub ") + (hubUp_ ? "connected" : "reconnecting") + ", exchange " +
                       (venueUp_ ? "connected" : "reconnecting");
  std::string message;
  if (status != lastStatus_) message = lastStatus_ = status;
  // READY=1 goes out once, in the same datagram as the status. Later link losses change only
  // STATUS.
  if (!ready_ && started_ && hubUp_ && venueUp_) {
    ready_ = true;
    message = "READY=1\n" + lastStatus_;
  }
  if (!message.empty()) send(message);
}

awaitable<void> runWatchdog(StopSignal& stop, const Notifier& n) {
  if (!n.watchdogEvery()) co_return;
  Ticker ticker(*n.watchdogEvery());
  n.send("WATCHDOG=1");
  while (co_await ticker.tick(stop)) n.send("WATCHDOG=1");
}

}  // namespace hl::app
