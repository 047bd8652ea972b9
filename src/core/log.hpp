#pragma once
// The process-wide logger: one line per call on standard error, each beginning with
// the local date and time ("2009/01/23 01:23:23 "). There are no levels.

#include <functional>
#include <string>
#include <string_view>

#include "core/format.hpp"

namespace hl {

void logLine(std::string_view text);

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
  logLine(format(fmt, args...));
}

// Tests capture the lines (without the time stamp) by installing a sink; an empty
// function restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

}  // namespace hl
