// The dead-man switch: the exchange's scheduled cancel of the account's resting orders,
// kept ahead while the hub link is up, left to run out while it is down or the service is.

#include "core/clock.hpp"
#include "core/log.hpp"
#include "orders/manager.hpp"

namespace hl::orders {

awaitable<void> orderManager::runDeadManSwitch(StopSignal& stop, std::function<bool()> hubUp) {
  const int64_t seconds = d_.cfg.DeadManSwitchSeconds;
  if (seconds <= 0) co_return;
  const Nanos every = std::chrono::seconds(seconds) / 3;
  const venue::Signer sg = signer();
  int64_t setFor = 0;  // the time the exchange's switch is set for, as far as the service knows
  TimePoint next = clock().now();
  for (;;) {
    if (hubUp()) {
      // Its time is taken as it is sent.
      const int64_t at = clock().wallMs() + seconds * 1000;
      auto done = co_await venue::scheduleCancel(d_.http, venueCtx(stop), d_.cfg, sg, at);
      if (stop.stopped()) co_return;
      if (done) {
        if (setFor == 0)
          logf("hl: dead-man switch armed for account=%s: the exchange cancels its resting orders %ds after the last "
               "renewal",
               d_.accountID, seconds);
        setFor = at;
      } else {
        logf("hl: dead-man switch renewal for account=%s: %v", d_.accountID, done.error());
      }
    } else if (setFor != 0) {
      logf("hl: dead-man switch for account=%s not renewed while the hub link is down: the exchange cancels its "
           "resting orders in %dms",
           d_.accountID, std::max<int64_t>(setFor - clock().wallMs(), 0));
      setFor = 0;
    }
    next += every;
    const TimePoint now = clock().now();
    if (next < now) next = now;  // a renewal that took long does not pile up
    if (!co_await clock().sleepFor(stop, next - now)) co_return;
  }
}

void orderManager::switchFired() {
  const TimePoint now = clock().now();
  if (switchFiredAt_ == TimePoint{} || now - switchFiredAt_ > std::chrono::seconds(5))
    logf("hl: dead-man switch fired at the exchange for account=%s: its resting orders were cancelled (at most 10 "
         "firings a day)",
         d_.accountID);
  switchFiredAt_ = now;
}

}  // namespace hl::orders
