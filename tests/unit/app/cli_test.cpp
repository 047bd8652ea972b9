#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace hl::app {
namespace {

TEST(CommandLine, Forms) {
  const std::string usageText =
      "Usage of ./hl:\n  -config string\n    \tpath to hyperliquid config YAML (default "
      "\"services/hyperliquid/config.yml\")\n";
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
    EXPECT_EQ(cl.exitStatus, c.status) << c.args.back();
    EXPECT_EQ(cl.message, c.message) << c.args.back();
    if (c.status < 0) {
      EXPECT_EQ(cl.configPath, c.path) << c.args.back();
    }
  }
}

}  // namespace
}  // namespace hl::app
