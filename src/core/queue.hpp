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
    wakeReceivers();  // every waiting receiver wakes; one of them takes it
    return true;
  }
  std::optional<T> tryPop() {
    if (buf_.empty()) return std::nullopt;
    std::optional<T> v(std::move(buf_.front()));
    buf_.pop_front();
    wakeSenders();
    return v;
  }
  awaitable<void> waitNotEmpty() { co_await notEmpty().async_wait(kUseTuple); }
  awaitable<void> waitNotFull() { co_await notFull_.async_wait(kUseTuple); }
  void wakeReceivers() { notEmpty().cancel(); }
  void wakeSenders() { notFull_.cancel(); }

  // Several queues read by one task share that task's wake-up timer, so it waits on one
  // timer for all of them; nullptr gives the queue its own back.
  void shareWakeUp(asio::steady_timer* t) { sharedNotEmpty_ = t; }

 private:
  asio::steady_timer& notEmpty() { return sharedNotEmpty_ ? *sharedNotEmpty_ : notEmpty_; }

  std::deque<T> buf_;
  size_t capacity_;
  asio::steady_timer notEmpty_;
  asio::steady_timer notFull_;
  asio::steady_timer* sharedNotEmpty_ = nullptr;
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
    StopSignal::Hook wake(stop, [&q] { q.wakeSenders(); });
    co_await q.waitNotFull();
  }
}

// Take; nothing when the stop signal (or the second one, when given) came first. Values
// are taken only after the wait is over, so a receive that loses a race takes nothing
// off the queue.
template <class T>
awaitable<std::optional<T>> receiveOrStop(Queue<T>& q, StopSignal& stop, StopSignal* also = nullptr) {
  for (;;) {
    if (stop.stopped() || (also && also->stopped())) co_return std::nullopt;
    if (auto v = q.tryPop()) co_return v;
    StopSignal::Hook wake(stop, [&q] { q.wakeReceivers(); });
    std::optional<StopSignal::Hook> wakeToo;
    if (also) wakeToo.emplace(*also, [&q] { q.wakeReceivers(); });
    co_await q.waitNotEmpty();
  }
}

}  // namespace hl
