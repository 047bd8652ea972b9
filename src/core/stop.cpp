/*
 * Raises a one-way stop flag, wakes whatever waits on it, and derives bounded contexts from it.
 * stop() sets the flag before cancelling the timer, so wait() can tell a stop from a lost race,
 * then drains the hooks. SIGINT and SIGTERM lead into the same path.
 */
#include "core/stop.hpp"

#include <csignal>

namespace hl {

StopSignal::StopSignal(const asio::any_io_executor& ex) : timer_(ex, TimePoint::max()) {}

void StopSignal::stop() {
  if (stopped_) return;
  stopped_ = true;
  timer_.cancel();
  while (hooks_) {
    // The head is read afresh each round because a hook's function may destroy or add other hooks.
    Hook* h = hooks_;
    h->unlink();
    h->fn_();
  }
}

void StopSignal::Hook::unlink() {
  if (prev_) {
    prev_->next_ = next_;
  } else if (signal_->hooks_ == this) {
    signal_->hooks_ = next_;
  }
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
}

awaitable<void> StopSignal::wait() {
  while (!stopped_) {
    auto [ec] = co_await timer_.async_wait(kUseTuple);
    // A cancelled wait that did not come from stop() belongs to a race that lost.
    if (!stopped_ && ec == asio::error::operation_aborted) co_return;
  }
}

void StopSignal::installSignals() {
  signals_.emplace(timer_.get_executor(), SIGINT, SIGTERM);
  armSignals();
}

void StopSignal::armSignals() {
  signals_->async_wait([this](const boost::system::error_code& ec, int) {
    if (ec == asio::error::operation_aborted) return;
    stop();
    armSignals();
  });
}

void StopSignal::releaseSignals() {
  if (signals_) {
    signals_->cancel();
    signals_.reset();
  }
}

Ctx Ctx::withTimeout(Nanos d) const {
  Ctx c = *this;
  // With 2 s already waited, a 5 s limit is stored as now + 3 s, and due() adds the 2 s back.
  if (!c.waited) c.waited = std::make_shared<Nanos>(0);
  // Stored before the waits so far, as every deadline of the chain is.
  auto at = SteadyClock::now() + d - *c.waited;
  if (at < c.deadline) c.deadline = at;
  return c;
}

Ctx Ctx::until(TimePoint at) const {
  Ctx c = *this;
  c.deadline = std::min(due(), at);
  // due() has already counted the waits so far; keeping the counter would add them twice.
  c.waited.reset();
  return c;
}

std::optional<Error> Ctx::done() const {
  if (stop->stopped()) return Error(std::string(kCanceled));
  if (hasDeadline() && SteadyClock::now() >= due()) return Error(std::string(kDeadlineExceeded));
  return std::nullopt;
}

}  // namespace hl
