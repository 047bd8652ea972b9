#pragma once

#include <functional>
#include <string>

#include "core/stop.hpp"

namespace hl::app {

// Start-up, the service's life and shutdown; yields the process's exit status.
// started (for tests that run the service in-process) receives the stop signal.
// With checkOnly it stops after the identity lines and the coins' asset indexes: 0 when
// the configuration is usable, 1 after the failure's line; no link is started.
awaitable<int> run(std::string configPath, std::function<void(StopSignal&)> started = {}, bool checkOnly = false);

// The whole process: command line, then run on one event loop.
int main(int argc, char** argv);

}  // namespace hl::app
