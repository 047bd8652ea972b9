#pragma once
// A TCP pipe on loopback between a client and one of the fakes, for faults of the path
// itself: a link that goes silent without closing (a host gone, a middlebox dropping the
// flow), and a link cut while data is still on its way.

#include <memory>
#include <vector>

#include "server.hpp"

namespace sandbox {

class Pipe {
 public:
  Pipe(const asio::any_io_executor& ex, unsigned short targetPort);
  unsigned short port() const { return port_; }
  // While on, nothing more is read or passed on either way: what was sent stays in the
  // kernel's buffers, and a writer that fills them waits.
  void blackhole(bool on);
  // Closes both sides of every connection; unread data makes the close a reset.
  void cut();

 private:
  struct Link;
  awaitable<void> acceptLoop();
  awaitable<void> forward(std::shared_ptr<Link> link, bool toTarget);

  asio::ip::tcp::acceptor acceptor_;
  unsigned short target_;
  unsigned short port_ = 0;
  bool blackhole_ = false;
  asio::steady_timer changed_;
  std::vector<std::weak_ptr<Link>> links_;
};

}  // namespace sandbox
