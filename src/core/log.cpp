/*
 * Sends each line either to one process-wide replaceable sink or, when none is set, to standard
 * error with a local time stamp.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <ctime>

namespace hl {
namespace {

LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

LogSink setLogSink(LogSink s) {
  auto prev = std::move(sink());
  sink() = std::move(s);
  return prev;
}

void logLine(std::string_view text) {
  if (sink()) {
    sink()(text);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line(20, '\0');
  // The stamp is 20 characters; the extra one passed is room for strftime's terminating null.
  line.resize(std::strftime(line.data(), line.size() + 1, "%Y/%m/%d %H:%M:%S ", &tm));
  line.append(text);
  if (line.back() != '\n') line += '\n';
  // One write per line, so lines never interleave.
  const char* p = line.data();
  size_t left = line.size();
  // A short write resumes at the unsent tail; an error drops the rest.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace hl
