// The answers to the read-only /info questions: the universe, a clearinghouse state,
// an order's status and the open orders.

#include <cmath>

#include "fuzz.hpp"
#include "venue/info.hpp"

using namespace hl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quietLog();
  std::string in(fuzz::asText(data, size));
  if (auto i = venue::readAssetIndex(in, "BTC"); i && *i < 0) fuzz::invariantBroken("a negative asset index");
  if (auto s = venue::readSignedPositionSize(in, "BTC"); s && !std::isfinite(*s))
    fuzz::invariantBroken("a position size that is not a finite number");
  (void)venue::readOrderStatus(in);
  (void)venue::readOpenOrders(in);
  return 0;
}
