#pragma once
// The command line: -config (or --config) with the standard parser's behaviour
// ("-config path", "-config=path"), the boolean -check-config ("-check-config",
// "-check-config=false"), and -h/-help for the usage listing.

#include <string>
#include <vector>

namespace hl::app {

inline constexpr std::string_view kDefaultConfigPath = "services/hyperliquid/config.yml";

struct CommandLine {
  std::string configPath{kDefaultConfigPath};
  bool checkConfig = false;  // load, resolve and print the identity lines, then exit
  int exitStatus = -1;  // 0 or 2 when the process must end at once
  std::string message;  // what to print on standard error before ending
};

CommandLine parseCommandLine(const std::vector<std::string>& args);
std::string usage(const std::string& program);

}  // namespace hl::app
