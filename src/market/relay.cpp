/*
 * Turns each order book received for a coin into two hub envelopes, a snapshot of its levels and a
 * ticker with the middle price. runMarket drives this: it stores the book first, then builds both
 * from the stored copy and offers them without waiting.
 */
#include "market/relay.hpp"

#include "core/json.hpp"

namespace hl::market {
namespace {

const std::vector<venue::L2Level>& side(const venue::L2Book& book, size_t i) {
  // Static, so the returned reference stays valid when the book lacks that side.
  static const std::vector<venue::L2Level> kEmpty;
  return i < book.Levels.size() ? book.Levels[i] : kEmpty;
}

// A payload that cannot be written (a non-finite number) goes out as null.
template <class P>
RawJson payloadOf(const P& p, size_t sizeHint = 0) {
  RawJson out;
  out.text.reserve(sizeHint);
  // Clearing also discards whatever was written before the failure.
  if (!json::write(out.text, p)) out.text.clear();
  return out;
}

constexpr size_t kLevelText = 64;  // room for one written level, {"price":…,"size":…,"side":"bid"}

}  // namespace

hub::Envelope buildSnapshot(const config::Config& cfg, const config::SymbolConfig& sym, const venue::L2Book& book) {
  SnapshotPayload p{sym.Symbol, {}};
  const auto& bids = side(book, 0);
  const auto& asks = side(book, 1);
  p.Book.reserve(bids.size() + asks.size());
  for (const auto& l : bids) p.Book.push_back({l.Px, l.Sz, "bid"});
  for (const auto& l : asks) p.Book.push_back({l.Px, l.Sz, "ask"});
  // The size is only a reservation: 40 levels of "BTC" ask for 32 + 3 + 2560 = 2595 bytes.
  return hub::newEnvelope(cfg, "snapshot", hub::marketTopic(cfg.Venue, sym.Symbol),
                         payloadOf(p, 32 + p.Symbol.size() + kLevelText * p.Book.size()));
}

hub::Envelope buildTicker(const config::Config& cfg, const config::SymbolConfig& sym, const venue::L2Book& book) {
  TickerPayload t;
  t.Symbol = sym.Symbol;
  const auto& bids = side(book, 0);
  const auto& asks = side(book, 1);
  // With either side empty all three prices stay 0; otherwise 100 and 101 give 100.5.
  if (!bids.empty() && !asks.empty()) {
    t.BestBid = bids[0].Px;
    t.BestAsk = asks[0].Px;
    t.Price = (t.BestBid + t.BestAsk) * 0.5;
  }
  return hub::newEnvelope(cfg, "ticker", hub::marketTopic(cfg.Venue, sym.Symbol), payloadOf(t));
}

awaitable<void> runMarket(StopSignal& stop, const config::Config& cfg, config::SymbolConfig sym,
                          Queue<venue::L2Book>& books, hub::Outbound& send, bookStore& store) {
  while (auto book = co_await receiveOrStop(books, stop)) {
    store.store(std::move(*book));
    // The received book has been moved from, so both envelopes read the stored one.
    auto latest = store.load();
    hub::sendEnv(stop, send, buildSnapshot(cfg, sym, *latest));
    hub::sendEnv(stop, send, buildTicker(cfg, sym, *latest));
  }
}

}  // namespace hl::market
