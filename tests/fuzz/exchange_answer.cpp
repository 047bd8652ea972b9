// The exchange's answers to signed place, modify and cancel actions.

#include "fuzz.hpp"
#include "venue/exchange.hpp"

using namespace hl;

// Any bytes may be refused, but an answer read as a placed order must say "resting" or "filled";
// an accepted status such as "error" stops the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quietLog();
  std::string_view in = fuzz::asText(data, size);
  if (auto placed = venue::readPlaceAnswer(in); placed && placed->Status != "resting" && placed->Status != "filled")
    fuzz::invariantBroken("a placed order that is neither resting nor filled");
  (void)venue::readModifyAnswer(in);
  (void)venue::readCancelAnswer(in);
  return 0;
}
