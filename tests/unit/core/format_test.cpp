/*
 * Pins the exact text that format and quoteChar produce, since log lines and error messages are
 * built from it. The tests cover shortest numbers, quoted strings, and several verbs in one call.
 */
#include "core/format.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace hl {
namespace {

// The exponent form starts below 1e-4 and from 1e6 upwards: 0.0001 and 100000 are written out,
// 0.00001 and 1e6 are not. The exponent has at least two digits.
TEST(Format, ShortestG) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {3, "3"},           {12.5, "12.5"},       {0.1, "0.1"},         {100000, "100000"},
      {1e6, "1e+06"},     {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"}, {-2.25, "-2.25"},    {1e21, "1e+21"},      {1e100, "1e+100"},
      {0, "0"},           {INFINITY, "+Inf"},   {-INFINITY, "-Inf"},  {NAN, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format("%g", c.v), c.want) << c.want;
}

TEST(Format, Quote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"hl-main", R"("hl-main")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 kept
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},  // a C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(format("%q", c.in), c.want);
}

TEST(Format, VerbsTogether) {
  Error e("dial: connection refused");
  EXPECT_EQ(format("corvane: %v — reconnecting in %dms", e, 500), "corvane: dial: connection refused — reconnecting in 500ms");
  EXPECT_EQ(format("hyperliquid: venue=%s symbols=%d slippage=%.1f%%", "perp", size_t{2}, 3.0),
            "hyperliquid: venue=perp symbols=2 slippage=3.0%");
  // 0.25 and 0.001953125 are powers of two, held exactly, so both are true ties.
  EXPECT_EQ(format("%.1f %.8f", 0.25, 0.001953125), "0.2 0.00195312");  // ties go to even
  EXPECT_EQ(format("%v %v %d", true, 1.5, int64_t{-7}), "true 1.5 -7");
  // A verb without an argument leaves a marker in the text instead of failing.
  EXPECT_EQ(format("missing %s"), "missing %!s(MISSING)");
  EXPECT_EQ(quoteChar('X'), "'X'");
  EXPECT_EQ(quoteChar('\n'), "'\\n'");
}

}  // namespace
}  // namespace hl
