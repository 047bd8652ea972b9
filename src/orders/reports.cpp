#include "orders/reports.hpp"

#include <cmath>

#include "core/json.hpp"

namespace hl::orders {
namespace {

// Just what tells a report's outcome.
struct OutcomeMeta {
  std::string Message;
};
struct OutcomeGist {
  std::string Status;
  OutcomeMeta Meta;
};

}  // namespace
}  // namespace hl::orders

template <>
struct hl::Record<hl::orders::OutcomeMeta> {
  static constexpr auto fields = std::make_tuple(field("message", &hl::orders::OutcomeMeta::Message));
};
template <>
struct hl::Record<hl::orders::OutcomeGist> {
  using T = hl::orders::OutcomeGist;
  static constexpr auto fields = std::make_tuple(field("status", &T::Status), field("meta", &T::Meta));
};

namespace hl::orders {
namespace {

hub::Envelope report(const config::Config& cfg, const std::string& topic, const hub::OrderPayload& p) {
  auto text = json::encode(p);  // a non-finite number makes the payload null
  auto env = hub::newEnvelope(cfg, "order", topic, RawJson{text ? std::move(*text) : std::string()});
  env.Durable = true;
  return env;
}

}  // namespace

double exactQty(double qty) {
  // Below 2^53 / 1e8 (about 9e7) the scaled value is an exact integer after rounding,
  // and the division is correctly rounded: the nearest double to the 8-decimal value.
  if (!std::isfinite(qty) || std::fabs(qty) >= 9e7) return qty;
  return std::round(qty * 1e8) / 1e8 + 0.0;  // + 0.0: never a negative zero
}

hub::Envelope buildUpdate(const config::Config& cfg, const std::string& baseTopic, hub::OrderPayload p,
                          const std::string& status, double qty, double avgPx, std::optional<JsonObject> meta) {
  const double orderQty = exactQty(p.Qty);
  qty = exactQty(qty);
  p.Status = status;
  p.Qty = qty;
  p.OrigQty = orderQty;
  if (avgPx > 0) p.Price = avgPx;
  if (meta) p.Meta = std::move(*meta);
  if (status == "open") {
    p.FilledQty = 0;
    p.LeavesQty = 0;
  } else if (status == "filled") {
    p.FilledQty = orderQty;
    p.LeavesQty = 0;
  } else if (status == "partial") {
    p.FilledQty = qty;
    p.LeavesQty = exactQty(orderQty - qty);
  } else if (status == "cancelled") {
    p.FilledQty = exactQty(orderQty - qty);
    p.LeavesQty = qty;
  }
  std::string suffix = status == "open" ? ".open" : status == "cancelled" ? ".cancelled" : ".filled";
  return report(cfg, baseTopic + suffix, p);
}

hub::Envelope buildRelaying(const config::Config& cfg, const std::string& baseTopic, hub::OrderPayload p,
                            JsonObject meta) {
  p.Status = "relaying";
  p.OrigQty = p.Qty;
  p.Meta = std::move(meta);
  return report(cfg, baseTopic + ".relaying", p);
}

hub::Envelope buildException(const config::Config& cfg, const std::string& baseTopic, hub::OrderPayload p,
                             JsonObject meta) {
  p.Status = "exception";
  p.OrigQty = p.Qty;
  p.Meta = std::move(meta);
  return report(cfg, baseTopic + ".exception", p);
}

Outcome outcomeOf(const hub::Envelope& report) {
  const std::string& t = report.Topic;
  if (t.ends_with(".cancelled")) return Outcome::cancelled;
  // A ".filled" report is a partial fill or the final one; an exception may be a refusal or an unknown outcome.
  if (!t.ends_with(".filled") && !t.ends_with(".exception")) return Outcome::none;
  OutcomeGist g;
  if (!json::decode(report.Payload.text, g)) return Outcome::none;
  if (g.Status == "filled") return Outcome::filled;
  if (g.Status != "exception") return Outcome::none;
  return g.Meta.Message.starts_with("outcome unknown") ? Outcome::unknown : Outcome::refused;
}

}  // namespace hl::orders
