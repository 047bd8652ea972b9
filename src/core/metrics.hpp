#pragma once
// Counters and latency histograms, and the writer of the Prometheus text format.
// Counters are plain integers kept where their event happens (one thread, no atomics);
// the metrics endpoint only reads them when it is asked.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/stop.hpp"

namespace hl {

// Durations in buckets from 100 µs to 10 s: a command's time inside the service sits at
// the low end, a request to the exchange across the middle, a stalled one at the top.
class Histogram {
 public:
  static constexpr std::array<double, 16> kBounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                  0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,     10};

  void observe(Nanos d) {
    const double s = std::chrono::duration<double>(d).count();
    size_t i = 0;
    while (i < kBounds.size() && s > kBounds[i]) ++i;
    ++counts_[i];
    sum_ += s;
  }
  uint64_t count() const {
    uint64_t n = 0;
    for (auto c : counts_) n += c;
    return n;
  }
  // Observations per bucket; the last is above every bound.
  const std::array<uint64_t, kBounds.size() + 1>& counts() const { return counts_; }
  double sum() const { return sum_; }

 private:
  std::array<uint64_t, kBounds.size() + 1> counts_{};
  double sum_ = 0;
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// One exposition in the text format 0.0.4: each family's HELP and TYPE once, then its
// samples, label values escaped.
class MetricsText {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, double value);
  void sample(std::string_view name, Labels labels, uint64_t value);
  // A histogram's buckets, sum and count under the family's name.
  void histogram(std::string_view name, Labels labels, const Histogram& h);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void series(std::string_view name, Labels labels, std::string_view extraName = {}, std::string_view extraValue = {});
  std::string out_;
};

}  // namespace hl
