#pragma once
// Runs a test body as a coroutine on one event loop beside whatever it starts, then
// stops everything and drains the loop.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "core/stop.hpp"

namespace hl::test {

template <class F>
void runAsync(asio::io_context& ioc, F&& body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool done = false;
  asio::co_spawn(ioc, std::forward<F>(body)(), [&](std::exception_ptr e) {
    done = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "test body threw: " << ex.what();
      }
    }
  });
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) ioc.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(done) << "test body did not finish in time";
}

// Captures log lines for the life of a test.
struct LogCapture {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> onLine;
  LogSink prev;
  LogCapture()
      : prev(setLogSink([this](std::string_view l) {
          lines.emplace_back(l);
          if (onLine) onLine(lines.back());
        })) {}
  ~LogCapture() { setLogSink(std::move(prev)); }
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Yields to the loop until pred holds or the time is up.
template <class Pred>
awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = SteadyClock::now() + limit;
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!pred()) {
    if (SteadyClock::now() >= end) co_return false;
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(kUseTuple);
  }
  co_return true;
}

}  // namespace hl::test
