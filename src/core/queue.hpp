#pragma once
// Bounded queues between tasks, and the only three ways the service uses them.
//
// The queue is ours rather than asio's channel: Boost 1.81's channel leaves itself
// unable to take a value after a receive that lost a race was cancelled (its state
// falls back to "block" instead of "buffer"), and every receive here is raced against
// the stop signal. On one thread a buffer with two wake-up timers is all it takes.

#include <deque>
#include <optional>

#include "core/stop.hpp"

namespace hl {

template <class T>
class Queue {
 public:
  Queue(const asio::any_io_executor& ex, size_t capacity)
      : capacity_(capacity), notEmpty_(ex, TimePoint::max()), notFull_(ex, TimePoint::max()) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t size() const { return buf_.size(); }
  size_t capacity() const { return capacity_; }

  bool tryPush(T&& v) {
    if (buf_.size() >= capacity_) return false;
    buf_.push_back(std::move(v));
    notEmpty_.cancel();  // wake every waiting receiver; one of them takes it
    return true;
  }
  std::optional<T> tryPop() {
    if (buf_.empty()) return std::nullopt;
    std::optional<T> v(std::move(buf_.front()));
    buf_.pop_front();
    notFull_.cancel();
    return v;
  }
  awaitable<void> waitNotEmpty() { co_await notEmpty_.async_wait(kUseTuple); }
  awaitable<void> waitNotFull() { co_await notFull_.async_wait(kUseTuple); }

 private:
  std::deque<T> buf_;
  size_t capacity_;
  asio::steady_timer notEmpty_;
  asio::steady_timer notFull_;
};

// Put without waiting; false when the queue is full (the value is dropped).
template <class T, class V>
bool trySend(Queue<T>& q, V&& v) {
  return q.tryPush(T(std::forward<V>(v)));
}

// Put, waiting for room; false when the stop signal came first (the value is dropped).
template <class T>
awaitable<bool> sendOrStop(Queue<T>& q, StopSignal& stop, T v) {
  for (;;) {
    if (stop.stopped()) co_return false;
    if (q.size() < q.capacity()) co_return q.tryPush(std::move(v));
    co_await (q.waitNotFull() || stop.wait());
  }
}

// Take; nothing when the stop signal came first. Values are taken only after the
// wait is over, so a receive that loses a race takes nothing off the queue.
template <class T>
awaitable<std::optional<T>> receiveOrStop(Queue<T>& q, StopSignal& stop) {
  for (;;) {
    if (stop.stopped()) co_return std::nullopt;
    if (auto v = q.tryPop()) co_return v;
    co_await (q.waitNotEmpty() || stop.wait());
  }
}

}  // namespace hl
