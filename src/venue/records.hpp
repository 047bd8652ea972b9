/*
 * Holds plain data structs and, below them, one Record table for each, tying its members to JSON
 * keys. The structs carry no logic: what is read or written follows from the table, so a new or
 * renamed member needs its table entry changed as well. Incoming records are decoded from the
 * stream and from /info, and some serve both. Outgoing ones nest, from a single order, modify or
 * cancel up to an action with a vector of them, which is then signed and posted.
 */
#pragma once
// The exchange's records: what its stream sends, what /info answers, and the actions
// posted to /exchange. Decimal numbers the exchange sends as text stay text, except
// book levels, whose price and size are read as floats.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"

namespace hl::venue {

// ---- stream --------------------------------------------------------------------

struct L2Level {
  int64_t N = 0;
  double Px = 0;
  double Sz = 0;
};

struct L2Book {
  std::string Coin;
  // Empty until filled, so check the outer size before taking [0] or [1], and the side's own size
  // before taking its best level.
  std::vector<std::vector<L2Level>> Levels;  // [0] bids, [1] asks, best first
  int64_t Time = 0;
};

// Serves as the order inside WsOrder and also as the element readOpenOrders decodes from /info, so
// a change here affects both.
struct WsBasicOrder {
  std::string Coin;
  std::string Side;
  std::string LimitPx;
  std::string Sz;
  int64_t Oid = 0;
  int64_t Timestamp = 0;
  std::string OrigSz;
  // Unset when the order has no client id, which differs from an empty string.
  std::optional<std::string> Cloid;
};

// The status stands beside the order, not in it, so a bare WsBasicOrder says nothing about whether
// the order is still live.
struct WsOrder {
  WsBasicOrder Order;
  std::string Status;
  int64_t StatusTimestamp = 0;
};

struct WsFill {
  std::string Coin;
  std::string Px;
  std::string Sz;
  std::string Side;
  int64_t Time = 0;
  int64_t Oid = 0;
  int64_t Tid = 0;
  std::string Fee;
  std::string FeeToken;
};

struct WsUserFills {
  // Read this before adding up Fills, since it tells a snapshot from an ordinary update.
  bool IsSnapshot = false;
  std::string User;
  std::vector<WsFill> Fills;
};

struct WsCumFunding {
  std::string AllTime;
  std::string SinceChange;
  std::string SinceOpen;
};

struct WsPositionData {
  std::string Coin;
  // Signed size as text; readSignedPositionSize parses it and fails on text that isn't a decimal.
  std::string Szi;
  std::string EntryPx;
  std::string PositionValue;
  std::string UnrealizedPnl;
  // Optional because a position may have no liquidation price; test it before parsing.
  std::optional<std::string> LiquidationPx;
  std::string MarginUsed;
  WsCumFunding CumFunding;
};

struct WsAssetPosition {
  WsPositionData Position;
  std::string Type;
};

struct WsMarginSummary {
  std::string AccountValue;
  std::string TotalNtlPos;
  std::string TotalMarginUsed;
};

// Also the target for the clearinghouseState answer in readSignedPositionSize, so its keys have to
// fit that answer as well as the stream.
struct WsWebData2 {
  std::vector<WsAssetPosition> AssetPositions;
  WsMarginSummary MarginSummary;
  std::string Withdrawable;
};

struct WsSpotBalance {
  std::string Coin;
  std::string Total;
};

struct WsSpotState {
  std::vector<WsSpotBalance> Balances;
};

// ---- actions -------------------------------------------------------------------

struct OrderWireTypeLimit {
  std::string Tif;  // "Alo", "Gtc" or "Ioc"
};

struct OrderWireTypeTrigger {
  bool IsMarket = false;
  std::string TriggerPx;
  std::string Tpsl;
};

// Set one of the two. The type doesn't enforce it, and the unset one is left out of the JSON, so a
// limit order carries just "limit" with its tif.
struct OrderWireType {
  std::optional<OrderWireTypeLimit> Limit;
  std::optional<OrderWireTypeTrigger> Trigger;
};

struct OrderWire {
  int64_t Asset = 0;
  bool IsBuy = false;
  // Price and size are already in wire text here, so they go out exactly as given; rounding has to
  // happen before this struct is filled.
  std::string LimitPx;
  std::string Size;
  bool ReduceOnly = false;
  OrderWireType OrderType;
  std::optional<std::string> Cloid;
};

struct BuilderInfo {
  std::string Builder;
  int64_t Fee = 0;
};

struct OrderAction {
  // The default is the tag that names the action to the exchange, so callers leave it alone and
  // fill Orders. The other actions work the same way.
  std::string Type = "order";
  // Left out of the JSON while empty.
  std::string Dex;
  std::vector<OrderWire> Orders;
  std::string Grouping = "na";
  std::optional<BuilderInfo> Builder;
};

struct ModifyWire {
  int64_t Oid = 0;
  // A whole order, not a set of changes: price, size, side and flags must all be filled, including
  // those that stay the same.
  OrderWire Order;
};

struct BatchModifyAction {
  std::string Type = "batchModify";
  std::string Dex;
  std::vector<ModifyWire> Modifies;
};

struct CancelOrderWire {
  int64_t Asset = 0;
  int64_t OrderID = 0;
};

struct CancelAction {
  std::string Type = "cancel";
  std::string Dex;
  std::vector<CancelOrderWire> Cancels;
};

// The exchange's scheduled cancel of every resting order of the account at `time` (ms);
// without a time it removes the one set.
struct ScheduleCancelAction {
  std::string Type = "scheduleCancel";
  // An unset time drops the key altogether, whereas a time of 0 held in the optional is still a
  // value.
  std::optional<int64_t> Time;
};

struct SignatureResult {
  std::string R;
  std::string S;
  int64_t V = 0;
};

}  // namespace hl::venue

namespace hl {

// Each use defines one specialisation in hl, where Record lives. The alias R keeps the entries
// short and lets them name members of whichever struct is being described. A static constexpr
// member is implicitly inline, so the header can be included in many places.
#define HL_RECORD(T, ...)                                             \
  template <>                                                         \
  struct Record<venue::T> {                                           \
    using R = venue::T;                                               \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);      \
  }

// kQuoted bridges the types: the number is text in the JSON, such as "101.5", but a double in the
// struct. The count n is a bare number and goes without it.
HL_RECORD(L2Level, field("n", &R::N), field("px", &R::Px, kQuoted), field("sz", &R::Sz, kQuoted));
HL_RECORD(L2Book, field("coin", &R::Coin), field("levels", &R::Levels), field("time", &R::Time));
HL_RECORD(WsBasicOrder, field("coin", &R::Coin), field("side", &R::Side), field("limitPx", &R::LimitPx),
          field("sz", &R::Sz), field("oid", &R::Oid), field("timestamp", &R::Timestamp), field("origSz", &R::OrigSz),
          field("cloid", &R::Cloid, kOmitEmpty));
HL_RECORD(WsOrder, field("order", &R::Order), field("status", &R::Status),
          field("statusTimestamp", &R::StatusTimestamp));
HL_RECORD(WsFill, field("coin", &R::Coin), field("px", &R::Px), field("sz", &R::Sz), field("side", &R::Side),
          field("time", &R::Time), field("oid", &R::Oid), field("tid", &R::Tid), field("fee", &R::Fee),
          field("feeToken", &R::FeeToken));
HL_RECORD(WsUserFills, field("isSnapshot", &R::IsSnapshot), field("user", &R::User), field("fills", &R::Fills));
HL_RECORD(WsCumFunding, field("allTime", &R::AllTime), field("sinceChange", &R::SinceChange),
          field("sinceOpen", &R::SinceOpen));
// liquidationPx has no kOmitEmpty, unlike the optional cloid above.
HL_RECORD(WsPositionData, field("coin", &R::Coin), field("szi", &R::Szi), field("entryPx", &R::EntryPx),
          field("positionValue", &R::PositionValue), field("unrealizedPnl", &R::UnrealizedPnl),
          field("liquidationPx", &R::LiquidationPx), field("marginUsed", &R::MarginUsed),
          field("cumFunding", &R::CumFunding));
HL_RECORD(WsAssetPosition, field("position", &R::Position), field("type", &R::Type));
HL_RECORD(WsMarginSummary, field("accountValue", &R::AccountValue), field("totalNtlPos", &R::TotalNtlPos),
          field("totalMarginUsed", &R::TotalMarginUsed));
HL_RECORD(WsWebData2, field("assetPositions", &R::AssetPositions), field("marginSummary", &R::MarginSummary),
          field("withdrawable", &R::Withdrawable));
HL_RECORD(WsSpotBalance, field("coin", &R::Coin), field("total", &R::Total));
HL_RECORD(WsSpotState, field("balances", &R::Balances));

HL_RECORD(OrderWireTypeLimit, field("tif", &R::Tif));
HL_RECORD(OrderWireTypeTrigger, field("isMarket", &R::IsMarket), field("triggerPx", &R::TriggerPx),
          field("tpsl", &R::Tpsl));
HL_RECORD(OrderWireType, field("limit", &R::Limit, kOmitEmpty), field("trigger", &R::Trigger, kOmitEmpty));
// The keys are single letters: asset 3, buy, price "100.5" and size "0.2" become a 3, b true, p
// "100.5" and s "0.2". Without a client id there is no c.
HL_RECORD(OrderWire, field("a", &R::Asset), field("b", &R::IsBuy), field("p", &R::LimitPx), field("s", &R::Size),
          field("r", &R::ReduceOnly), field("t", &R::OrderType), field("c", &R::Cloid, kOmitEmpty));
// The same letter can mean different things by record: b is text here but the buy flag in
// OrderWire.
HL_RECORD(BuilderInfo, field("b", &R::Builder), field("f", &R::Fee));
HL_RECORD(OrderAction, field("type", &R::Type), field("dex", &R::Dex, kOmitEmpty), field("orders", &R::Orders),
          field("grouping", &R::Grouping), field("builder", &R::Builder, kOmitEmpty));
HL_RECORD(ModifyWire, field("oid", &R::Oid), field("order", &R::Order));
HL_RECORD(BatchModifyAction, field("type", &R::Type), field("dex", &R::Dex, kOmitEmpty),
          field("modifies", &R::Modifies));
// The order id is "o" here but "oid" in ModifyWire, so the two tables can't share an entry.
HL_RECORD(CancelOrderWire, field("a", &R::Asset), field("o", &R::OrderID));
HL_RECORD(CancelAction, field("type", &R::Type), field("dex", &R::Dex, kOmitEmpty), field("cancels", &R::Cancels));
HL_RECORD(ScheduleCancelAction, field("type", &R::Type), field("time", &R::Time, kOmitEmpty));
// In &R::R the first R is the macro's alias for the struct and the second is its member.
HL_RECORD(SignatureResult, field("r", &R::R), field("s", &R::S), field("v", &R::V));

#undef HL_RECORD

}  // namespace hl
