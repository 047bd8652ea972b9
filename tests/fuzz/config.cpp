// The configuration file: YAML, references and the typed decode. ${file:...} is left
// out: a fuzzer would read whatever files the machine has.

#include "config/config.hpp"
#include "config/configexpand.hpp"
#include "fuzz.hpp"

using namespace hl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quietLog();
  std::string_view in = fuzz::asText(data, size);
  if (in.find("file:") != std::string_view::npos) return 0;
  config::Config cfg = config::defaults();
  if (!config::Decode(in, cfg)) return 0;
  config::applyIdentityFallback(cfg);
  (void)config::resolvedAccounts(cfg);
  return 0;
}
