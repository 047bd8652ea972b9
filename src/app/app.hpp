#pragma once

#include <string>

#include "core/asio.hpp"

namespace hl::app {

// Start-up, the service's life and shutdown; yields the process's exit status.
awaitable<int> run(std::string configPath);

// The whole process: command line, then run on one event loop.
int main(int argc, char** argv);

}  // namespace hl::app
