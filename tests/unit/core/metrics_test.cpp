#include "core/metrics.hpp"

#include <gtest/gtest.h>

namespace hl {
namespace {

using namespace std::chrono_literals;

// Buckets count every observation at or below their bound (cumulative), so that
// histogram_quantile reads them right; label values are escaped as the format wants.
TEST(MetricsText, HistogramBucketsAreCumulativeAndLabelValuesEscaped) {
  Histogram h;
  for (Nanos d : {Nanos(200us), Nanos(200us), Nanos(3ms), Nanos(20s)}) h.observe(d);
  MetricsText m;
  m.histogram("lat_seconds", {{"account", "a\"b\\c\nd"}}, h);
  const std::string l = R"(lat_seconds_bucket{account="a\"b\\c\nd",le=)";
  const std::string want = l + R"("0.0001"} 0)" "\n" + l + R"("0.00025"} 2)" "\n" + l + R"("0.0005"} 2)" "\n" +
                           l + R"("0.001"} 2)" "\n" + l + R"("0.0025"} 2)" "\n" + l + R"("0.005"} 3)" "\n" +
                           l + R"("0.01"} 3)" "\n" + l + R"("0.025"} 3)" "\n" + l + R"("0.05"} 3)" "\n" +
                           l + R"("0.1"} 3)" "\n" + l + R"("0.25"} 3)" "\n" + l + R"("0.5"} 3)" "\n" +
                           l + R"("1"} 3)" "\n" + l + R"("2.5"} 3)" "\n" + l + R"("5"} 3)" "\n" +
                           l + R"("10"} 3)" "\n" + l + R"("+Inf"} 4)" "\n" +
                           R"(lat_seconds_sum{account="a\"b\\c\nd"} 20.0034)" "\n" +
                           R"(lat_seconds_count{account="a\"b\\c\nd"} 4)" "\n";
  EXPECT_EQ(m.text(), want);
}

}  // namespace
}  // namespace hl
