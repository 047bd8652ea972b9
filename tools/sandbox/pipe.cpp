/*
 * Relays bytes between a client and a loopback port, pairing an accepted socket with a fresh
 * connection to the target. Two coroutines share the pair, one for each direction, and whichever
 * fails first closes both sockets, which ends the other. Callers steer it from outside: a flag
 * holds the bytes back, and weak pointers let the live pairs be cut at once.
 */
#include "pipe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

namespace sandbox {
using hl::kUseTuple;
using tcp = asio::ip::tcp;

struct Pipe::Link {
  tcp::socket client;
  tcp::socket target;
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    target.close(ignored);
  }
};

Pipe::Pipe(const asio::any_io_executor& ex, unsigned short targetPort)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      target_(targetPort),
      changed_(ex, hl::TimePoint::max()) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ex, acceptLoop(), asio::detached);
}

void Pipe::blackhole(bool on) {
  blackhole_ = on;
  // The timer has no expiry to reach, so cancelling it is a wake-up call: held forwarders run
  // again and test the flag for themselves.
  changed_.cancel();
}

void Pipe::cut() {
  for (auto& w : links_)
    if (auto l = w.lock()) l->close();
  links_.clear();
}

awaitable<void> Pipe::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(kUseTuple);
    if (ec) co_return;
    auto link = std::make_shared<Link>(Link{std::move(sock), tcp::socket(acceptor_.get_executor())});
    auto [cec] = co_await link->target.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_),
                                                     kUseTuple);
    // Dropping the link here destroys its client socket, so a client whose target refuses sees its
    // connection close.
    if (cec) continue;
    links_.push_back(link);
    asio::co_spawn(acceptor_.get_executor(), forward(link, true), asio::detached);
    asio::co_spawn(acceptor_.get_executor(), forward(link, false), asio::detached);
  }
}

awaitable<void> Pipe::forward(std::shared_ptr<Link> link, bool toTarget) {
  tcp::socket& from = toTarget ? link->client : link->target;
  tcp::socket& to = toTarget ? link->target : link->client;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) break;
    // Held, not passed on, while the link is a black hole; nothing more is read meanwhile.
    while (blackhole_ && from.is_open()) co_await changed_.async_wait(kUseTuple);
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kUseTuple);
    if (wec) break;
  }
  link->close();
}

}  // namespace sandbox
