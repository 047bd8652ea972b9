/*
 * Feeds argument vectors to parseCommandLine and compares the config path, the check flag, the
 * exit status and the message it returns. The first element is the program name, and the options
 * start after it. A status of -1 means the caller goes on to run; 0 answers a request for help,
 * and 2 reports a command line that could not be read. Both tests are tables walked by one loop.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace hl::app {
namespace {

// Covers one and two dashes, values given after "=" or as the next argument, and the points where
// option reading stops. A repeated option keeps its last value, so "-config a -config b" gives
// "b".
TEST(CommandLine, Forms) {
  // Compared byte for byte, tabs included. The rows for help and for errors reuse it, because an
  // error message is one line of cause followed by this same text.
  const std::string usageText =
      "Usage of ./hl:\n  -check-config\n    \tload the configuration, derive every account's address and resolve the "
      "coins on the exchange, then exit without starting the links\n  -config string\n    \tpath to hyperliquid config "
      "YAML (default \"services/hyperliquid/config.yml\")\n";
  EXPECT_EQ(usage("./hl"), usageText);

  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {{"./hl"}, "services/hyperliquid/config.yml", -1, ""},
      {{"./hl", "-config", "a.yml"}, "a.yml", -1, ""},
      {{"./hl", "--config", "b.yml"}, "b.yml", -1, ""},
      {{"./hl", "-config=c.yml"}, "c.yml", -1, ""},
      {{"./hl", "--config=", "rest"}, "", -1, ""},
      {{"./hl", "-config", "-x"}, "-x", -1, ""},              // the next argument is the value, whatever it is
      {{"./hl", "-config", "a", "-config", "b"}, "b", -1, ""},
      {{"./hl", "extra", "-config", "x"}, "services/hyperliquid/config.yml", -1, ""},  // options end here
      {{"./hl", "--", "-config", "x"}, "services/hyperliquid/config.yml", -1, ""},
      {{"./hl", "-h"}, "services/hyperliquid/config.yml", 0, usageText},
      {{"./hl", "-help"}, "services/hyperliquid/config.yml", 0, usageText},
      {{"./hl", "-nope"}, "services/hyperliquid/config.yml", 2, "flag provided but not defined: -nope\n" + usageText},
      {{"./hl", "-config"}, "services/hyperliquid/config.yml", 2, "flag needs an argument: -config\n" + usageText},
      {{"./hl", "---config"}, "services/hyperliquid/config.yml", 2, "bad flag syntax: ---config\n" + usageText},
  };
  for (const auto& c : cases) {
    auto cl = parseCommandLine(c.args);
    EXPECT_FALSE(cl.checkConfig) << c.args.back();
    EXPECT_EQ(cl.exitStatus, c.status) << c.args.back();
    EXPECT_EQ(cl.message, c.message) << c.args.back();
    // The path matters only when the run goes on, so rows ending with 0 or 2 are judged by status
    // and message.
    if (c.status < 0) {
      EXPECT_EQ(cl.configPath, c.path) << c.args.back();
    }
  }
}

// A boolean option takes a value only through "=". In "-check-config a.yml" the file name is
// therefore the first plain argument, which ends the options and leaves the default path.
TEST(CommandLine, CheckConfigIsABoolean) {
  struct Case {
    std::vector<std::string> args;
    bool check;
    std::string path;
    int status;
  } cases[] = {
      {{"./hl", "-check-config"}, true, "services/hyperliquid/config.yml", -1},
      {{"./hl", "--check-config", "-config", "a.yml"}, true, "a.yml", -1},
      {{"./hl", "-config", "a.yml", "-check-config=true"}, true, "a.yml", -1},
      {{"./hl", "-check-config=false"}, false, "services/hyperliquid/config.yml", -1},
      {{"./hl", "-check-config", "a.yml"}, true, "services/hyperliquid/config.yml", -1},  // no value from the next argument
      {{"./hl", "-check-config=maybe"}, false, "services/hyperliquid/config.yml", 2},
  };
  for (const auto& c : cases) {
    auto cl = parseCommandLine(c.args);
    EXPECT_EQ(cl.checkConfig, c.check) << c.args.back();
    EXPECT_EQ(cl.exitStatus, c.status) << c.args.back();
    if (c.status < 0) {
      EXPECT_EQ(cl.configPath, c.path) << c.args.back();
    }
  }
  // Only the opening line is pinned here, not what comes after it.
  EXPECT_TRUE(parseCommandLine({"./hl", "-check-config=maybe"}).message.starts_with(
      "invalid boolean value \"maybe\" for -check-config: parse error\n"));
}

}  // namespace
}  // namespace hl::app
