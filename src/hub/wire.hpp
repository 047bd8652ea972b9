/*
 * Defines the records exchanged with the hub and how each maps to JSON. A producer encodes its own
 * payload, wraps it in an Envelope under a topic from the functions below, and the envelope then
 * travels as the body of a publish frame. The structs hold plain data, while the Record
 * specializations at the end pair each JSON key with a member. A member missing from its Record
 * stays off the wire, so a struct and its Record have to be changed together.
 */
#pragma once
// What travels on the hub link: the envelope and its records, the order payload,
// route records, identifiers, connect headers and the topic scheme.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "core/fields.hpp"
#include "net/transport.hpp"

namespace hl::hub {

// Replayable is optional so that an unset value can be told from an explicit false.
struct RoutingMeta {
  std::string ShardKey;
  std::optional<bool> Replayable;
};

// ForID and Status belong to each acknowledgement; Reason is the one field marked as omitted when
// empty.
struct AckMeta {
  std::string ForID;
  std::string Status;
  std::string Reason;
};

struct ReplayMeta {
  std::string ReplayID;
  int64_t OriginalTS = 0;
};

// newEnvelope and NewVenueStatusEvent fill the identity fields, the topic and the payload; the
// rest keep the defaults given here until a caller sets them.
struct Envelope {
  std::string ID;
  std::string Type;
  std::string Version;
  // Wall-clock nanoseconds in the envelopes built here, unlike the steady time points used for
  // measuring intervals.
  int64_t TS = 0;
  int64_t Seq = 0;
  std::string Source;
  std::string Topic;
  // A queued state that replaces an unsent durable one goes out durable too, whatever its own flag
  // said.
  bool Durable = false;
  int64_t TTL = 0;
  JsonObject PersistentMeta;
  std::optional<RoutingMeta> Routing;
  // JSON text that is already encoded, so whoever fills it answers for its being valid. Empty text
  // goes out as null.
  RawJson Payload;
  std::optional<AckMeta> Ack;
  std::map<std::string, std::string> ExplorerMeta;
  bool Replayed = false;
  // The type needs its hub:: prefix because the member has the same name and would otherwise
  // change what that name means inside the struct.
  std::optional<hub::ReplayMeta> ReplayMeta;
  // Not on the wire: when a command arrived from the hub, for its latency.
  TimePoint received{};
};

// Data is raw JSON, so one wrapper serves records of different shapes; for a venue status it holds
// an encoded VenueStatusData.
struct ChangesPayload {
  bool Deleted = false;
  RawJson Data;
};

struct VenueStatusData {
  std::string Status;
  int64_t Since = 0;
};

// Status, Qty, Symbol, Side and OrderID are the fields not marked kOmitEmpty. For the others, a
// reader has to take a missing key as the default shown here, such as a FilledQty of 0.
struct OrderPayload {
  std::string OrderID;
  std::string AccountID;
  std::string Symbol;
  std::string Side;
  double OrigQty = 0;
  double Qty = 0;
  double FilledQty = 0;
  double LeavesQty = 0;
  double Price = 0;
  bool ReduceOnly = false;
  bool PostOnly = false;
  double Fee = 0;
  std::string FeeAsset;
  std::string Status;
  JsonObject Meta;
};

struct RouteTopics {
  std::string Market;
  std::string Order;
};

// The tick size and book depth are written even when zero. SizeDecimals is marked kOmitEmpty, so a
// missing key has to be read as 0 decimals.
struct RouteConfig {
  std::string RouteID;
  std::string AccountID;
  std::string Symbol;
  std::string Venue;
  double TickSize = 0;
  int64_t BookDepth = 0;
  double MakerFeePercent = 0;
  double TakerFeePercent = 0;
  int64_t SizeDecimals = 0;
  double DefaultSize = 0;
  int64_t DefaultTTL = 0;
  std::string DefaultOrderType;
  bool DefaultPostOnly = false;
  bool DefaultReduceOnly = false;
  bool DefaultShowPnl = false;
  bool DefaultShowRaw = false;
  std::string DefaultOrderMode;
  double DefaultSizePercent = 0;
  double DefaultExitPercent = 0;
  double DefaultExitAmount = 0;
  std::string DefaultExitAmountUnit;
  RouteTopics Topics;
  std::map<std::string, std::string> ExplorerMeta;
};

// Frames to the hub.
struct corvaneSubFrame {
  std::string Cmd;
  std::string Topic;
};
// Body points at an envelope the frame does not own; the envelope has to outlive the encoding of
// the frame.
struct corvanePubFrame {
  std::string Cmd;
  const Envelope* Body = nullptr;
};

// Stamped on each envelope built in hub/wire.cpp and sent as X-Protocol-Version when connecting
// with a service name.
inline constexpr std::string_view kProtocolVersion = "1.1";

// A fresh 20-character identifier: creation second, machine, process, counter.
std::string newID();
// The 12 bytes behind an identifier made at the given second with the given counter.
std::string encodeID(uint32_t seconds, const uint8_t machine[3], uint16_t pid, uint32_t counter);

// Takes the type, topic and payload by value and moves them in, so a caller done with them can
// pass them with std::move and avoid copying a large payload.
Envelope newEnvelope(const config::Config& cfg, std::string type, std::string topic, RawJson payload);
// Starts from APIKeyHeader and adds only what is known: the name and protocol version go together,
// and an empty name leaves out both. The cid is added on its own.
net::Headers ConnectHeaders(const std::string& apiKey, const std::string& name, const std::string& cid);
// An empty key gives no headers at all, rather than a Bearer header with nothing after it.
net::Headers APIKeyHeader(const std::string& apiKey);
Envelope NewVenueStatusEvent(const std::string& source, const std::string& venue, const std::string& status,
                             int64_t since);

// Topics.
std::string orderSubscription(const std::string& venue);    // order.<venue>.>
std::string changesSubscription(const std::string& venue);  // changes.<venue>.>
std::string expirySubscription(const std::string& venue);   // expiry.<venue>.>
// market.<venue>.<symbol>, for example market.hl.BTC. Snapshots and tickers share it and are told
// apart by the envelope's type.
std::string marketTopic(const std::string& venue, const std::string& symbol);
// position.<venue>.<routeID>.<symbol>. The route is part of the topic, so two routes on one symbol
// do not replace each other's unsent positions.
std::string positionTopic(const std::string& venue, const std::string& routeID, const std::string& symbol);
std::string accountTopic(const std::string& venue, const std::string& accountID);
// changes.service.<venue>.venue_status. The word "service" comes before the venue, so for venue
// "hl" the subscription changes.hl.> does not cover this topic.
std::string venueStatusTopic(const std::string& venue);
// Whether a topic falls under a subscription ("a.b.>" matches every topic below "a.b.").
bool topicMatches(std::string_view subscription, std::string_view topic);

}  // namespace hl::hub

namespace hl {

// These specializations sit in hl, not hl::hub, because a template is specialized in a namespace
// that encloses it. The quoted keys are the wire format: renaming a member is a local change,
// renaming a key changes what the hub sees.
template <>
struct Record<hub::RoutingMeta> {
  using T = hub::RoutingMeta;
  static constexpr auto fields =
      std::make_tuple(field("shard_key", &T::ShardKey, kOmitEmpty), field("replayable", &T::Replayable, kOmitEmpty));
};
template <>
struct Record<hub::AckMeta> {
  using T = hub::AckMeta;
  static constexpr auto fields = std::make_tuple(field("for_id", &T::ForID), field("status", &T::Status),
                                                 field("reason", &T::Reason, kOmitEmpty));
};
template <>
struct Record<hub::ReplayMeta> {
  using T = hub::ReplayMeta;
  static constexpr auto fields =
      std::make_tuple(field("replay_id", &T::ReplayID), field("original_ts", &T::OriginalTS));
};
// The received time is deliberately not listed, as it has meaning only inside this process.
template <>
struct Record<hub::Envelope> {
  using T = hub::Envelope;
  static constexpr auto fields = std::make_tuple(
      field("id", &T::ID), field("type", &T::Type), field("version", &T::Version), field("ts", &T::TS),
      field("seq", &T::Seq, kOmitEmpty), field("source", &T::Source), field("topic", &T::Topic),
      field("durable", &T::Durable, kOmitEmpty), field("ttl", &T::TTL, kOmitEmpty),
      field("persistent_meta", &T::PersistentMeta, kOmitEmpty), field("routing", &T::Routing, kOmitEmpty),
      field("payload", &T::Payload), field("ack", &T::Ack, kOmitEmpty),
      field("explorer_meta", &T::ExplorerMeta, kOmitEmpty), field("replayed", &T::Replayed, kOmitEmpty),
      field("replay_meta", &T::ReplayMeta, kOmitEmpty));
};
template <>
struct Record<hub::ChangesPayload> {
  using T = hub::ChangesPayload;
  static constexpr auto fields = std::make_tuple(field("deleted", &T::Deleted, kOmitEmpty), field("data", &T::Data));
};
template <>
struct Record<hub::VenueStatusData> {
  using T = hub::VenueStatusData;
  static constexpr auto fields = std::make_tuple(field("status", &T::Status), field("since", &T::Since));
};
template <>
struct Record<hub::OrderPayload> {
  using T = hub::OrderPayload;
  static constexpr auto fields = std::make_tuple(
      field("order_id", &T::OrderID), field("account_id", &T::AccountID, kOmitEmpty), field("symbol", &T::Symbol),
      field("side", &T::Side), field("orig_qty", &T::OrigQty, kOmitEmpty), field("qty", &T::Qty),
      field("filled_qty", &T::FilledQty, kOmitEmpty), field("leaves_qty", &T::LeavesQty, kOmitEmpty),
      field("price", &T::Price, kOmitEmpty), field("reduce_only", &T::ReduceOnly, kOmitEmpty),
      field("post_only", &T::PostOnly, kOmitEmpty), field("fee", &T::Fee, kOmitEmpty),
      field("fee_asset", &T::FeeAsset, kOmitEmpty), field("status", &T::Status), field("meta", &T::Meta, kOmitEmpty));
};
template <>
struct Record<hub::RouteTopics> {
  using T = hub::RouteTopics;
  static constexpr auto fields = std::make_tuple(field("market", &T::Market), field("order", &T::Order));
};
template <>
struct Record<hub::RouteConfig> {
  using T = hub::RouteConfig;
  static constexpr auto fields = std::make_tuple(
      field("route_id", &T::RouteID), field("account_id", &T::AccountID, kOmitEmpty), field("symbol", &T::Symbol),
      field("venue", &T::Venue), field("tick_size", &T::TickSize), field("book_depth", &T::BookDepth),
      field("maker_fee_percent", &T::MakerFeePercent, kOmitEmpty),
      field("taker_fee_percent", &T::TakerFeePercent, kOmitEmpty),
      field("size_decimals", &T::SizeDecimals, kOmitEmpty), field("default_size", &T::DefaultSize, kOmitEmpty),
      field("default_ttl", &T::DefaultTTL, kOmitEmpty), field("default_order_type", &T::DefaultOrderType, kOmitEmpty),
      field("default_post_only", &T::DefaultPostOnly, kOmitEmpty),
      field("default_reduce_only", &T::DefaultReduceOnly, kOmitEmpty),
      field("default_show_pnl", &T::DefaultShowPnl, kOmitEmpty),
      field("default_show_raw", &T::DefaultShowRaw, kOmitEmpty),
      field("default_order_mode", &T::DefaultOrderMode, kOmitEmpty),
      field("default_size_percent", &T::DefaultSizePercent, kOmitEmpty),
      field("default_exit_percent", &T::DefaultExitPercent, kOmitEmpty),
      field("default_exit_amount", &T::DefaultExitAmount, kOmitEmpty),
      field("default_exit_amount_unit", &T::DefaultExitAmountUnit, kOmitEmpty), field("topics", &T::Topics),
      field("explorer_meta", &T::ExplorerMeta, kOmitEmpty));
};
// The body is listed through its pointer, so publishing needs no copy of the envelope in the
// frame.
template <>
struct Record<hub::corvanePubFrame> {
  using T = hub::corvanePubFrame;
  static constexpr auto fields = std::make_tuple(field("cmd", &T::Cmd), field("body", &T::Body));
};
template <>
struct Record<hub::corvaneSubFrame> {
  using T = hub::corvaneSubFrame;
  static constexpr auto fields = std::make_tuple(field("cmd", &T::Cmd), field("topic", &T::Topic));
};

}  // namespace hl
