/*
 * Turns the end of a task into log text, a lasting failure flag and the service-wide stop.
 */
#include "core/tasks.hpp"

#include "core/log.hpp"

namespace hl {

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void TaskGroup::done(const std::string& name, std::exception_ptr e) {
  // A null pointer means the task ended normally.
  if (!e) return;
  logf("hyperliquid: task %s: %v", name, describe(e));
  failed_ = true;
  stop_.stop();
}

}  // namespace hl
