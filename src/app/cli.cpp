/*
 * Turns the argument list into a CommandLine without printing or exiting itself. exitStatus stays
 * -1 when the process should carry on; otherwise it holds the status to end with, beside the text
 * in message. A syntax error or a help request ends the parse at once, while a repeated option
 * overwrites its earlier value.
 */
#include "app/cli.hpp"

#include "core/format.hpp"

namespace hl::app {

std::string usage(const std::string& program) {
  return format(
      "Usage of %s:\n  -check-config\n    \tload the configuration, derive every account's address and resolve the "
      "coins on the exchange, then exit without starting the links\n  -config string\n    \tpath to hyperliquid config "
      "YAML (default %q)\n",
      program, kDefaultConfigPath);
}

// args[0] is the program's name, so options start at index 1.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  const std::string program = args.empty() ? "hyperliquid" : args[0];
  auto failWith = [&](std::string msg) {
    cl.exitStatus = 2;
    cl.message = msg + "\n" + usage(program);
    return cl;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" counts as a non-option too.
    if (s.size() < 2 || s[0] != '-') break;  // the first non-option ends the options
    size_t minuses = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the options
      minuses = 2;
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + s);
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits, so "-config=a=b" gives the value "a=b". The value is copied out
    // before the name is cut.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "check-config") {
      // A boolean takes its value only after "=", never from the next argument.
      if (!hasValue || value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
        cl.checkConfig = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "False") {
        cl.checkConfig = false;
      } else {
        return failWith("invalid boolean value \"" + value + "\" for -check-config: parse error");
      }
      continue;
    }
    if (name != "config") {
      if (name == "h" || name == "help") {
        cl.exitStatus = 0;
        cl.message = usage(program);
        return cl;
      }
      return failWith("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-config -check-config" sets the path
      // to "-check-config". "-config=" never gets here, since its empty value counts as given.
      value = args[++i];
    }
    cl.configPath = value;
  }
  return cl;
}

}  // namespace hl::app
