/*
 * Builds metrics text by appending to one string that take() hands over. The caller writes a
 * family's header before its samples. Sample lines start in series(), which stops after the space
 * so that its caller can add the value and newline.
 */
#include "core/metrics.hpp"

#include <charconv>
#include <cmath>

#include "core/format.hpp"

namespace hl {
namespace {

void appendNumber(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  // Plain notation, the shortest that reads back: "0.00025", "2.5", "1734220800.5".
  char buf[400];
  // Fixed notation of a double needs at most about 330 characters, for the tiniest values, so the
  // buffer always suffices and r.ec needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Backslash, quote and newline would end or break the quoted value: a"b is written as a\"b.
void appendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += help;
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void MetricsText::series(std::string_view name, Labels labels, std::string_view extraName,
                         std::string_view extraValue) {
  out_ += name;
  // Braces appear only when there is a label to put in them; extraName carries the histogram's
  // "le" after the caller's own labels.
  if (labels.size() > 0 || !extraName.empty()) {
    out_ += '{';
    bool first = true;
    auto put = [&](std::string_view k, std::string_view v) {
      if (!first) out_ += ',';
      first = false;
      out_ += k;
      out_ += "=\"";
      appendLabelValue(out_, v);
      out_ += '"';
    };
    for (const auto& [k, v] : labels) put(k, v);
    if (!extraName.empty()) put(extraName, extraValue);
    out_ += '}';
  }
  out_ += ' ';
}

void MetricsText::sample(std::string_view name, Labels labels, double value) {
  series(name, labels);
  appendNumber(out_, value);
  out_ += '\n';
}

void MetricsText::sample(std::string_view name, Labels labels, uint64_t value) {
  series(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void MetricsText::histogram(std::string_view name, Labels labels, const Histogram& h) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  std::string le;
  // Histogram keeps separate counts, while the format wants running totals: counts 2, 3, 0 are
  // written as 2, 5, 5. The pass beyond the last bound writes the infinity bucket.
  for (size_t i = 0; i <= Histogram::kBounds.size(); ++i) {
    cumulative += h.counts()[i];
    le.clear();
    appendNumber(le, i < Histogram::kBounds.size() ? Histogram::kBounds[i] : INFINITY);
    series(bucket, labels, "le", le);
    out_ += std::to_string(cumulative);
    out_ += '\n';
  }
  sample(std::string(name) + "_sum", labels, h.sum());
  // By now the running total covers every bucket, so _count equals the infinity bucket.
  sample(std::string(name) + "_count", labels, cumulative);
}

}  // namespace hl
