#pragma once
// The funding estimate on a position report: the current rate, the next hourly payment
// time and what the position would pay or receive at that rate.

#include <cstdint>
#include <map>
#include <string>

#include "positions/payloads.hpp"

namespace hl::positions {

struct fundingInfo {
  double rate = 0;
  double oracle = 0;  // 0: absent
};

// The process-wide store, keyed by hub symbol; written by the venue stream client from
// the venue's asset contexts, read by every position publisher. One event loop: a
// plain map, each entry replaced whole.
using fundingStore = std::map<std::string, fundingInfo, std::less<>>;
fundingStore& processFundingStore();

// Milliseconds since the Unix epoch of the next whole UTC hour after the given time.
int64_t nextHourlyFunding(int64_t nowMs);
double fundingAmount(const std::string& side, double size, double price, double rate);
// Fills the three funding fields of an open position when the store has its symbol.
void applyFunding(PositionPayload& p, int64_t nowMs, const fundingStore& store = processFundingStore());

}  // namespace hl::positions
