#pragma once
// The market relay: each book the stream delivers for a coin becomes the coin's latest
// book (for pricing market orders) and is published as a snapshot and a ticker on
// the coin's market topic, never waiting for the hub.

#include <memory>

#include "config/config.hpp"
#include "core/queue.hpp"
#include "hub/conn.hpp"
#include "venue/records.hpp"

namespace hl::market {

// A coin's latest book. A stored book is never changed; a newer one replaces it whole.
class bookStore {
 public:
  void store(venue::L2Book book) {
    ptr_ = std::make_shared<const venue::L2Book>(std::move(book));
    storedAt_ = SteadyClock::now();
  }
  std::shared_ptr<const venue::L2Book> load() const { return ptr_; }
  // When the latest book came; unset before the first.
  TimePoint storedAt() const { return storedAt_; }

 private:
  std::shared_ptr<const venue::L2Book> ptr_;
  TimePoint storedAt_{};
};

struct BookLevel {
  double Price = 0;
  double Size = 0;
  std::string Side;
};

struct SnapshotPayload {
  std::string Symbol;
  std::vector<BookLevel> Book;
};

struct TickerPayload {
  std::string Symbol;
  double Price = 0;
  double BestBid = 0;
  double BestAsk = 0;
  double LastSize = 0;
  std::string Side;
  double Volume24h = 0;
};

hub::Envelope buildSnapshot(const config::Config& cfg, const config::SymbolConfig& sym, const venue::L2Book& book);
hub::Envelope buildTicker(const config::Config& cfg, const config::SymbolConfig& sym, const venue::L2Book& book);

awaitable<void> runMarket(StopSignal& stop, const config::Config& cfg, config::SymbolConfig sym,
                          Queue<venue::L2Book>& books, hub::Outbound& send, bookStore& store);

}  // namespace hl::market

namespace hl {
template <>
struct Record<market::BookLevel> {
  using T = market::BookLevel;
  static constexpr auto fields = std::make_tuple(field("price", &T::Price), field("size", &T::Size), field("side", &T::Side));
};
template <>
struct Record<market::SnapshotPayload> {
  using T = market::SnapshotPayload;
  static constexpr auto fields = std::make_tuple(field("symbol", &T::Symbol), field("book", &T::Book));
};
template <>
struct Record<market::TickerPayload> {
  using T = market::TickerPayload;
  static constexpr auto fields = std::make_tuple(
      field("symbol", &T::Symbol), field("price", &T::Price), field("best_bid", &T::BestBid),
      field("best_ask", &T::BestAsk), field("last_size", &T::LastSize), field("side", &T::Side),
      field("volume_24h", &T::Volume24h));
};
}  // namespace hl
