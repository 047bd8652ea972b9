#pragma once
// What every fuzz target shares: the input as text, and a log sink that drops lines
// (decoders log what they refuse; the text is still built, so its formatting is fuzzed
// too, but nothing is written).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace hl::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void quietLog() {
  static const bool installed = (setLogSink([](std::string_view) {}), true);
  (void)installed;
}

// Stops the run with a report when an invariant of the decoder does not hold.
[[noreturn]] void invariantBroken(const char* what);

}  // namespace hl::fuzz
