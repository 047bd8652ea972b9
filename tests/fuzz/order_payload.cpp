// The order payload of a hub command, read on its own as the order manager reads it.

#include "core/json.hpp"
#include "fuzz.hpp"
#include "hub/wire.hpp"

using namespace hl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quietLog();
  hub::OrderPayload p;
  if (!json::decode(fuzz::asText(data, size), p)) return 0;
  auto text = json::encode(p);
  hub::OrderPayload again;
  if (text && !json::decode(*text, again)) fuzz::invariantBroken("an order payload the service wrote does not read back");
  return 0;
}
