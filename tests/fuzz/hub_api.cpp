// Answers of the hub's HTTP API: the line reader of replay streams, the route list
// and the open-order ids.

#include "core/json.hpp"
#include "fuzz.hpp"
#include "hub/api.hpp"

using namespace hl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quietLog();
  std::string_view in = fuzz::asText(data, size);
  auto lines = hub::readEnvelopeLines(in);
  if (lines.envelopes.size() > in.size()) fuzz::invariantBroken("more envelopes than bytes");
  std::vector<hub::RouteConfig> routes;
  (void)json::decode(in, routes, false);
  std::vector<std::string> ids;
  (void)json::decode(in, ids, false);
  return 0;
}
