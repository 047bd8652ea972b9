// The normalising walk over MessagePack bytes. Whatever the input, the walk ends, never
// grows the bytes, and a second walk changes nothing.

#include "core/msgpack.hpp"
#include "fuzz.hpp"

using namespace hl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::asText(data, size);
  std::string once = msgpack::convertStr16ToStr8(in);
  if (once.size() > in.size()) fuzz::invariantBroken("the walk made the bytes longer");
  if (msgpack::convertStr16ToStr8(once) != once) fuzz::invariantBroken("a second walk changed the bytes");
  return 0;
}
