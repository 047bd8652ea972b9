/*
 * Prints the broken invariant and aborts, so the fuzzer records a crash.
 */
#include "fuzz.hpp"

#include <cstdio>
#include <cstdlib>

namespace hl::fuzz {

void invariantBroken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace hl::fuzz
