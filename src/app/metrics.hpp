#pragma once
// The operator's endpoint: GET /metrics in the Prometheus text format, /livez and
// /readyz. Everything it says is read from counters kept where their events happen;
// it holds no secret (no key, no order id).

#include <string>
#include <string_view>

#include "net/server.hpp"

namespace hl::app {

struct Service;

// The answer to one request: 200 with the metrics or health line, 404 for anything else.
net::Reply answerOperator(const Service& svc, std::string_view method, std::string_view path);
std::string renderMetrics(const Service& svc);
// Empty when ready, else the one line that says what is not.
std::string notReady(const Service& svc);

}  // namespace hl::app
