#pragma once
// Order reports: every report is a durable "order" envelope on the order's base topic
// plus a status suffix, carrying an OrderPayload.

#include <optional>

#include "config/config.hpp"
#include "hub/wire.hpp"

namespace hl::orders {

// A size as the exchange writes it: at most 8 decimals. Sums of fills and differences
// from an order's size made in binary floating point (0.1 + 0.05 gives
// 0.15000000000000002) come back to the decimal they stand for, so that a report says
// 0.15 and a strategy comparing with its own numbers matches.
double exactQty(double qty);

// status "open" goes to ".open", "cancelled" to ".cancelled", every other to ".filled".
hub::Envelope buildUpdate(const config::Config& cfg, const std::string& baseTopic, hub::OrderPayload p,
                          const std::string& status, double qty, double avgPx,
                          std::optional<JsonObject> meta = std::nullopt);
hub::Envelope buildRelaying(const config::Config& cfg, const std::string& baseTopic, hub::OrderPayload p,
                            JsonObject meta);
hub::Envelope buildException(const config::Config& cfg, const std::string& baseTopic, hub::OrderPayload p,
                             JsonObject meta);

// What a report tells of its order's outcome: a final fill or cancel, a command refused,
// or one whose outcome stayed unknown; none for the other reports.
enum class Outcome { none, filled, cancelled, refused, unknown };
Outcome outcomeOf(const hub::Envelope& report);

}  // namespace hl::orders
