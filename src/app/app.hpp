#pragma once

#include <functional>
#include <string>

#include "core/stop.hpp"

namespace hl::app {

// Start-up, the service's life and shutdown; yields the process's exit status.
// started (for tests that run the service in-process) receives the stop signal.
awaitable<int> run(std::string configPath, std::function<void(StopSignal&)> started = {});

// The whole process: command line, then run on one event loop.
int main(int argc, char** argv);

}  // namespace hl::app
