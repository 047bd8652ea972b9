/*
 * Pins the venue's text form of numbers and the order of its nonces. One table feeds the same
 * double to both wire formatters, since prices and sizes round by different rules. The nonce test
 * runs on a hand-set clock, so its results don't depend on real time.
 */
#include "venue/exchange.hpp"

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace hl::venue {
namespace {

TEST(NumberFormat, PricesAndSizes) {
  struct Case {
    double v;
    const char* price;
    const char* size;
  } cases[] = {
      {0.1, "0.1", "0.1"},
      {100, "100", "100"},
      {42000, "42000", "42000"},
      {0.123456789, "0.12346", "0.12345679"},
      {1.23456789, "1.2346", "1.23456789"},
      {3.14159265, "3.1416", "3.14159265"},
      {1234.56, "1234.6", "1234.56"},
      {99999.5, "100000", "99999.5"},
      {123456.789, "123460", "123456.789"},
      {0.000123456789, "0.00012346", "0.00012346"},
      {0.000000001, "0", "0"},
      {-0.000000001, "0", "0"},
      {-2.5, "-2.5", "-2.5"},
      {0, "0", "0"},
      {100.5, "100.5", "100.5"},
  };
  for (const auto& c : cases) {
    // Prices keep five significant digits, so 99999.5 becomes 100000; sizes keep eight decimals
    // and leave it unchanged.
    EXPECT_EQ(priceToWire(c.v), c.price) << c.v;
    EXPECT_EQ(sizeToWire(c.v), c.size) << c.v;
  }
  EXPECT_EQ(floatToWire(0.001953125), "0.00195312");  // an exact tie rounds to even
  EXPECT_EQ(roundSigFigs(5, -123456.789), -123460);
}

TEST(Nonce, StrictlyIncreasingEvenWhenTheClockStepsBack) {
  test::ManualClock clk;
  test::ClockScope scope(&clk);
  clk.wall = 2'000'000'000'000'000'000;  // far ahead of any nonce taken before
  int64_t a = nextNonce();
  EXPECT_EQ(a, 2'000'000'000'000);
  EXPECT_EQ(nextNonce(), a + 1);  // same millisecond
  clk.wall -= 5'000'000'000;      // the clock steps back five seconds
  EXPECT_EQ(nextNonce(), a + 2);
  clk.wall += 60'000'000'000;
  // The clock is ahead of the counter again: 60 s forward less the 5 s back is 55,000 ms past a.
  EXPECT_EQ(nextNonce(), a + 55'000);
}

}  // namespace
}  // namespace hl::venue
