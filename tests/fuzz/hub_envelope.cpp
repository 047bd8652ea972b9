// A message from the hub link: the whole-message check, the envelope and the order
// and changes payloads it may carry. What decodes must write back and read the same.

#include "core/json.hpp"
#include "fuzz.hpp"
#include "hub/wire.hpp"

using namespace hl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quietLog();
  std::string in(fuzz::asText(data, size));
  bool whole = json::wellFormed(json::padded(in));
  hub::Envelope env;
  if (!json::decodePadded(json::padded(in), env)) return 0;
  hub::OrderPayload order;
  (void)json::decode(env.Payload.text, order);
  hub::ChangesPayload changes;
  (void)json::decode(env.Payload.text, changes);
  if (!whole) return 0;

  auto text = json::encode(env);
  if (!text) return 0;
  hub::Envelope again;
  if (!json::decode(*text, again)) fuzz::invariantBroken("an envelope the service wrote does not read back");
  if (again.ID != env.ID || again.Type != env.Type || again.Topic != env.Topic || again.TS != env.TS ||
      again.Seq != env.Seq || again.Durable != env.Durable || again.TTL != env.TTL ||
      again.Payload.text != (env.Payload.text.empty() ? "null" : env.Payload.text) ||  // absent is written as null
      again.ExplorerMeta != env.ExplorerMeta)
    fuzz::invariantBroken("an envelope reads back different from what was written");
  return 0;
}
