#pragma once
// A task never dies silently: one that ends with an exception is named in the log and
// stops the service, which then exits with status 1 (a supervisor restarts it and
// start-up rebuilds what it needs).

#include <exception>
#include <string>

#include "core/stop.hpp"

namespace hl {

// The text of an escaped exception.
std::string describe(std::exception_ptr e);

class TaskGroup {
 public:
  explicit TaskGroup(StopSignal& stop) : stop_(stop) {}

  bool failed() const { return failed_; }
  // The completion of a task: an exception logs "hyperliquid: task NAME: TEXT" and stops.
  void done(const std::string& name, std::exception_ptr e);

 private:
  StopSignal& stop_;
  bool failed_ = false;
};

}  // namespace hl
