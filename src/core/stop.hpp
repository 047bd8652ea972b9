#pragma once
// The stop signal and deadlines. Every network operation, queue wait and sleep of the
// service is raced against one of these, so shutdown and time limits behave the same
// everywhere.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/signal_set.hpp>

#include "core/asio.hpp"
#include "core/error.hpp"

namespace hl {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Nanos = std::chrono::nanoseconds;
using Millis = std::chrono::milliseconds;

inline constexpr std::string_view kCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

class StopSignal {
 public:
  explicit StopSignal(const asio::any_io_executor& ex);
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  bool stopped() const { return stopped_; }
  void stop();
  // Completes when the signal is set; at once when it already is.
  awaitable<void> wait();

  // Runs fn once if the signal is set while the hook lives: a way to end a wait (cancel
  // its timer, close its socket) without racing a second coroutine against it. fn runs
  // inside stop() and must not block.
  class Hook {
   public:
    template <class F>
    Hook(StopSignal& s, F&& f) : signal_(&s), fn_(std::forward<F>(f)) {
      next_ = s.hooks_;
      if (next_) next_->prev_ = this;
      s.hooks_ = this;
    }
    ~Hook() { unlink(); }
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    friend class StopSignal;
    void unlink();
    StopSignal* signal_;
    std::function<void()> fn_;
    Hook* prev_ = nullptr;
    Hook* next_ = nullptr;
  };
  // The first SIGINT or SIGTERM sets the signal; later ones are caught and absorbed.
  void installSignals();
  void releaseSignals();

 private:
  void armSignals();

  asio::steady_timer timer_;
  bool stopped_ = false;
  Hook* hooks_ = nullptr;
  std::optional<asio::signal_set> signals_;
};

// A bound on one piece of work: the stop signal, optionally with a deadline
// ("a 5-second child of the stop signal").
// What a caller wants to learn of a request's progress, beyond its result.
struct RequestTrace {
  TimePoint wrote{};  // when the whole request was last written; unset when it never was
};

struct Ctx {
  StopSignal* stop = nullptr;
  TimePoint deadline = TimePoint::max();
  RequestTrace* trace = nullptr;
  // Time its requests spent waiting for the exchange's request budget, shared with every
  // context made from it: a deadline does not count such waits, so it moves on by them.
  std::shared_ptr<Nanos> waited;

  Ctx withTimeout(Nanos d) const;
  // The same, bound by `at` as well, and moved by no later wait.
  Ctx until(TimePoint at) const;
  bool hasDeadline() const { return deadline != TimePoint::max(); }
  // When it runs out: its deadline moved on by the waits so far.
  TimePoint due() const { return hasDeadline() && waited ? deadline + *waited : deadline; }
  // The error to report when the context is already done, or nothing.
  std::optional<Error> done() const;
};

inline Ctx background(StopSignal& s) {
  Ctx c;
  c.stop = &s;
  return c;
}

// Runs op under ctx: its own result when it finishes first, otherwise
// "context canceled" (stop signal) or "context deadline exceeded" (deadline). When ctx
// ends first, abort is called too (network code closes the socket the op uses, so the
// op ends at once even where cancellation alone would not reach it).
template <class T, class Abort>
awaitable<Result<T>> guard(const Ctx& ctx, Abort abort, awaitable<Result<T>> op) {
  if (auto e = ctx.done()) co_return std::unexpected(*e);
  asio::steady_timer timer(co_await asio::this_coro::executor, ctx.due());
  auto watchdog = [&]() -> awaitable<bool> {
    auto r = co_await (ctx.stop->wait() || timer.async_wait(kUseTuple));
    bool fired = ctx.stop->stopped() || (ctx.hasDeadline() && SteadyClock::now() >= ctx.due());
    if (fired) abort();  // otherwise the op finished first and this wait was cancelled
    co_return r.index() == 1 && !ctx.stop->stopped();
  };
  auto r = co_await (std::move(op) || watchdog());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(Error(std::string(std::get<1>(r) ? kDeadlineExceeded : kCanceled)));
}

// guard for an operation that abort always ends, such as a socket operation whose socket
// abort closes. Nothing races the operation: the stop signal reaches it through a hook
// and a deadline through one timer, so a bound adds no handler hops to the operation.
template <class T, class Abort>
awaitable<Result<T>> guardIo(const Ctx& ctx, Abort abort, awaitable<Result<T>> op) {
  if (auto e = ctx.done()) co_return std::unexpected(*e);
  bool canceled = false;
  StopSignal::Hook onStop(*ctx.stop, [&] {
    canceled = true;
    abort();
  });
  // The timer's handler may run after this frame is gone: what it shares lives on its own.
  struct Deadline {
    bool finished = false;
    bool expired = false;
  };
  std::shared_ptr<Deadline> deadline;
  std::optional<asio::steady_timer> timer;
  if (ctx.hasDeadline()) {
    deadline = std::make_shared<Deadline>();
    timer.emplace(co_await asio::this_coro::executor, ctx.due());
    timer->async_wait([deadline, abort](boost::system::error_code ec) mutable {
      if (ec || deadline->finished) return;
      deadline->expired = true;
      abort();  // the operation is still pending, so what abort refers to is alive
    });
  }
  auto r = co_await std::move(op);
  if (deadline) {
    deadline->finished = true;
    timer->cancel();
  }
  if (canceled) co_return std::unexpected(Error(std::string(kCanceled)));
  if (deadline && deadline->expired) co_return std::unexpected(Error(std::string(kDeadlineExceeded)));
  co_return r;
}

template <class T>
awaitable<Result<T>> runUnder(const Ctx& ctx, awaitable<Result<T>> op) {
  return guard(ctx, [] {}, std::move(op));
}

}  // namespace hl
