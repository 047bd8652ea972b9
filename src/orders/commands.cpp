// The command task: commands in arrival order, each run of one kind in one request.

#include <set>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "orders/manager.hpp"

namespace hl::orders {
namespace {

enum class Kind { none, sync, place, cancel, amend };

// env points into the vector given to handleAll(), so a Command must not outlive that call. The
// payload is moved out once the command's turn comes.
struct Command {
  const hub::Envelope* env = nullptr;
  hub::OrderPayload p;
  Kind kind = Kind::none;
  bool reprice = false;
  TimePoint arrived;
};

// The topic decides before the payload does: a ".cancel" topic is a cancel even when its Status is
// "new". Whatever matches nothing is skipped by handleAll().
Kind kindOf(const std::string& topic, const hub::OrderPayload& p) {
  if (topic.ends_with(".sync")) return Kind::sync;
  if (topic.ends_with(".cancel") || topic.starts_with("expiry.")) return Kind::cancel;
  if (topic.ends_with(".reprice") || topic.ends_with(".resize")) return Kind::amend;
  if (p.Status == "new") return Kind::place;
  return Kind::none;
}

// Gives a shared request the arrival time of its oldest command: arrivals at 10.0 s and 10.4 s
// give 10.0 s. An empty run would give TimePoint::max(), so callers check for that first.
template <class Items>
TimePoint earliest(const Items& items) {
  TimePoint t = TimePoint::max();
  for (const auto& it : items) t = std::min(t, it.arrived);
  return t;
}

// The run's elements, in order, as the request carries them.
template <class Items>
auto wiresOf(const Items& items, std::string_view what) {
  std::vector<std::decay_t<decltype(items.front().wire)>> wires;
  wires.reserve(items.size());
  // Copied, not moved: finishCancel() and finishAmend() still read the order id from the item's
  // wire.
  for (const auto& it : items) wires.push_back(it.wire);
  if (items.size() > 1) logf("hl: %s: %d orders in one request", what, items.size());
  return wires;
}

// What the exchange said of element i, or the whole request's failure.
template <class T>
Result<T> elementOf(venue::Each<T>& each, size_t i) {
  // A failed request gives each of its elements the same error. Otherwise the element is moved
  // out, so each index may be asked for once.
  if (!each) return std::unexpected(each.error());
  return std::move((*each)[i]);
}

}  // namespace

// Each batch is finished before the next envelope is taken, which keeps commands in arrival order.
// The loop ends when receiveOrStop() yields nothing.
awaitable<void> orderManager::run(StopSignal& stop, hub::EnvelopeQueue& commands) {
  while (auto env = co_await receiveOrStop(commands, stop)) {
    // Whatever else is waiting goes with it; nothing waits for more to come.
    std::vector<hub::Envelope> waiting;
    waiting.push_back(std::move(*env));
    while (auto more = commands.tryPop()) waiting.push_back(std::move(*more));
    co_await handleAll(stop, waiting);
  }
}

awaitable<void> orderManager::handle(StopSignal& stop, const hub::Envelope& env) {
  const std::vector<hub::Envelope> one{env};
  co_await handleAll(stop, one);
}

// First decodes the envelopes into commands, then sends them run by run. A run is answered and
// settled before the next is prepared, so a cancel that follows a reprice of the same order looks
// it up under its new exchange id.
awaitable<void> orderManager::handleAll(StopSignal& stop, const std::vector<hub::Envelope>& envs) {
  std::vector<Command> cmds;
  cmds.reserve(envs.size());
  for (const auto& env : envs) {
    Command c;
    c.env = &env;
    // An empty or undecodable payload is dropped here without a report.
    if (env.Payload.text.empty() || !json::decode(env.Payload.text, c.p)) continue;
    if (c.p.AccountID.empty()) c.p.AccountID = d_.accountID;
    c.kind = kindOf(env.Topic, c.p);
    if (c.kind == Kind::none) continue;
    c.reprice = env.Topic.ends_with(".reprice");
    // An envelope without a receive time counts as arriving now.
    c.arrived = env.received != TimePoint{} ? env.received : SteadyClock::now();
    cmds.push_back(std::move(c));
  }
  // At least 1, even for a zero or negative setting; otherwise a run could be empty and the loop
  // below would never advance.
  const size_t maxBatch = static_cast<size_t>(std::max<int64_t>(d_.cfg.MaxBatch, 1));
  const venue::Signer sg = signer();
  for (size_t i = 0; i < cmds.size();) {
    const Kind kind = cmds[i].kind;
    if (kind == Kind::sync) {
      // On a task of its own, with copies: the envelope is gone once this returns.
      auto& c = cmds[i++];
      const std::string& topic = c.env->Topic;
      std::string cloid;
      if (auto it = c.p.Meta.find("cloid"); it != c.p.Meta.end() && it->second.str()) cloid = *it->second.str();
      // Dropping the 5 characters of ".sync" turns "order.x.sync" into "order.x". The task is not
      // awaited, so later commands may overtake it.
      spawnTask(syncOrder(stop, topic.substr(0, topic.size() - 5), std::move(c.p), std::move(cloid)));
      continue;
    }
    // The run: consecutive commands of this kind, each hub order id once.
    size_t end = i;
    // A repeated id ends the run, because its second command must see the result of the first:
    // cancels for A, B, A go out as A, B and then A.
    std::set<std::string> ids;
    while (end < cmds.size() && cmds[end].kind == kind && end - i < maxBatch && ids.insert(cmds[end].p.OrderID).second)
      ++end;
    RequestTrace trace;
    if (kind == Kind::place) {
      std::vector<PlaceItem> items;
      // Preparing can drop a command, so items may be shorter than the run; i still moves past the
      // dropped ones.
      for (; i < end; ++i)
        if (auto it = co_await preparePlace(stop, cmds[i].env->Topic, std::move(cmds[i].p), cmds[i].arrived))
          items.push_back(std::move(*it));
      if (items.empty()) continue;
      auto wires = wiresOf(items, "place");
      // The request expires by its oldest command, so a newer one in the same run gets no extra
      // time.
      auto answer = co_await venue::placeOrders(d_.http, commandCtx(stop, trace), d_.cfg, sg, std::move(wires),
                                                expiresAfter(earliest(items)));
      wroteCommands(trace, items);
      // Answers are matched by position: wires was built from items in the same order, so element
      // k belongs to items[k].
      for (size_t k = 0; k < items.size(); ++k) co_await finishPlace(stop, items[k], elementOf(answer, k));
    } else if (kind == Kind::cancel) {
      std::vector<CancelItem> items;
      for (; i < end; ++i)
        if (auto it = co_await prepareCancel(stop, cmds[i].env->Topic, std::move(cmds[i].p), cmds[i].arrived))
          items.push_back(std::move(*it));
      if (items.empty()) continue;
      auto wires = wiresOf(items, "cancel");
      // Unlike placing and amending, a cancel request is given no expiry.
      auto answer = co_await venue::cancelOrders(d_.http, commandCtx(stop, trace), d_.cfg, sg, std::move(wires));
      wroteCommands(trace, items);
      for (size_t k = 0; k < items.size(); ++k) co_await finishCancel(stop, items[k], elementOf(answer, k));
    } else {
      std::vector<AmendItem> items;
      for (; i < end; ++i)
        if (auto it = co_await prepareAmend(stop, cmds[i].env->Topic, std::move(cmds[i].p), cmds[i].reprice,
                                            cmds[i].arrived))
          items.push_back(std::move(*it));
      if (items.empty()) continue;
      auto wires = wiresOf(items, "modify");
      auto answer = co_await venue::modifyOrders(d_.http, commandCtx(stop, trace), d_.cfg, sg, std::move(wires),
                                                 expiresAfter(earliest(items)));
      wroteCommands(trace, items);
      // Every prepared amendment must get here, even when the request failed: prepareAmend()
      // marked the order as amending, and finishAmend() clears the mark and handles an end held
      // back meanwhile.
      for (size_t k = 0; k < items.size(); ++k) co_await finishAmend(stop, items[k], elementOf(answer, k));
    }
  }
}

}  // namespace hl::orders
