/*
 * Checks the path from a YAML file to usable settings: loadConfig fills in defaults, expands
 * references, merges mappings and applies environment overrides, then resolvedAccounts turns the
 * result into a list of accounts. keyFromHex is tested on its own, as the step that turns a hex
 * key into a key with an address. Tests write small files into a temporary directory and compare
 * fields, error texts and captured log lines.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.hpp"
#include "support/env.hpp"
#include "support/loop.hpp"

namespace hl::config {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The address that belongs to kKey, in the mixed-case checksum form that eip55 produces, so letter
// case counts in the comparison.
constexpr const char* kKeyAddress = "0xFCAd0B19bB29D4674531d6f115237E16AfCE377c";

class ConfigTest : public ::testing::Test {
 protected:
  // Both variables override values from the file, so one set in the developer's shell would change
  // what these tests read. Tests that need them set them through env afterwards.
  void SetUp() override {
    env.unset("HL_PRIVATE_KEY");
    env.unset("CORVANE_API_KEY");
  }
  test::EnvScope env;
  test::TempDir dir;
  test::LogCapture log;
};

// An absent file is no error and logs nothing, unlike an empty file or a directory, which
// LoadErrors expects to fail.
TEST_F(ConfigTest, MissingFileGivesDefaults) {
  auto c = loadConfig((dir.path() / "absent.yml").string());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "hyperliquid");
  EXPECT_EQ(c->Venue, "hyperliquid");
  EXPECT_EQ(c->Symbols, (std::vector<SymbolConfig>{{"BTC", "BTC-USDC"}}));
  EXPECT_EQ(c->SlippagePct, 3.0);
  EXPECT_EQ(c->ReconnectBaseMs, 500);
  EXPECT_EQ(c->ReconnectMaxMs, 30000);
  // Only the scheme and the ending are pinned for the exchange addresses, so the host is left
  // open.
  EXPECT_TRUE(c->HLWSURL.starts_with("wss://") && c->HLWSURL.ends_with("/ws"));
  EXPECT_TRUE(c->HLRestURL.starts_with("https://") && !c->HLRestURL.ends_with("/"));
  EXPECT_EQ(c->CorvaneWSURL, "ws://localhost:8080/ws");
  EXPECT_TRUE(c->AutoStart);
  EXPECT_TRUE(log.lines.empty());
}

// A list in the file replaces the default list as a whole: BTC is gone once ETH and SOL are given.
// Unknown keys are ignored, and keys the file leaves out keep their defaults.
TEST_F(ConfigTest, FileValuesReplaceDefaults) {
  auto c = loadConfig(dir.write("c.yml",
                                "venue: perp\n"
                                "symbols:\n  - {coin: ETH, symbol: ETH-USDC}\n  - coin: SOL\n    symbol: SOL-USDC\n"
                                "auto_start: false\nunknown_key: whatever\n"));
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(c->Name, "hyperliquid");
  EXPECT_EQ(c->Venue, "perp");
  EXPECT_EQ(c->Symbols, (std::vector<SymbolConfig>{{"ETH", "ETH-USDC"}, {"SOL", "SOL-USDC"}}));
  EXPECT_FALSE(c->AutoStart);
  EXPECT_EQ(c->ReconnectBaseMs, 500);

  // A key with no value empties the list instead of keeping the default BTC entry.
  auto empty = loadConfig(dir.write("e.yml", "symbols:\n"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Symbols.empty());
}

TEST_F(ConfigTest, LoadErrors) {
  EXPECT_EQ(loadConfig(dir.write("empty.yml", "")).error().msg, "EOF");
  auto badBool = loadConfig(dir.write("b.yml", "auto_start: perhaps\n"));
  ASSERT_FALSE(badBool);
  EXPECT_NE(badBool.error().msg.find("line 1"), std::string::npos);
  auto ref = loadConfig(dir.write("r.yml", "name: svc\n\ncorvane_api_key: ${NO_SUCH_VAR_HL}\n"));
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().msg,
            "config line 3: environment variable NO_SUCH_VAR_HL is not set (or empty) and ${NO_SUCH_VAR_HL} has no "
            ":-default");
  auto isDir = loadConfig(dir.path().string());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().msg, "read " + dir.path().string() + ": Is a directory");
}

// With an empty name the last part of the working directory is used, so loadConfig has to run
// while the process is inside "hl-main".
TEST_F(ConfigTest, EmptyNameFallsBackToWorkingDirectory) {
  auto work = dir.path() / "hl-main";
  std::filesystem::create_directories(work);
  auto prev = std::filesystem::current_path();
  std::filesystem::current_path(work);
  auto c = loadConfig(dir.write("n.yml", "name: \"\"\n"));
  // Goes back before the first ASSERT, which would leave the function on failure and strand later
  // tests in a temporary directory.
  std::filesystem::current_path(prev);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "hl-main");
  // The venue is not set either, and it follows the name that was fallen back to.
  EXPECT_EQ(c->Venue, "hl-main");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "config: no `name:` set; falling back to \"hl-main\" (working directory) — set `name: hl-main` in config.yml");
}

TEST_F(ConfigTest, EnvironmentOverridesSecrets) {
  env.set("HL_PRIVATE_KEY", "envkey");
  env.set("CORVANE_API_KEY", "envapi");
  // Without an accounts list, the top-level key and address become one account with an empty id.
  // The environment wins over the file for both secrets, while the address still comes from the
  // file.
  auto single = loadConfig(dir.write("s.yml", "private_key_hex: filekey\ncorvane_api_key: fileapi\naccount_address: 0xabc\n"));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->CorvaneAPIKey, "envapi");
  auto accts = resolvedAccounts(*single);
  ASSERT_EQ(accts.size(), 1u);
  EXPECT_EQ(accts[0].AccountID, "");
  EXPECT_EQ(accts[0].PrivateKeyHex, "envkey");
  EXPECT_EQ(accts[0].AccountAddress, "0xabc");

  // Once accounts are listed, each keeps its own key: HL_PRIVATE_KEY is still "envkey" here, yet
  // neither it nor the top-level key reaches the two entries.
  auto multi = loadConfig(dir.write("m.yml",
                                    "private_key_hex: filekey\naccount_address: 0xabc\naccounts:\n"
                                    "  - {account_id: a, private_key_hex: ka}\n"
                                    "  - {account_id: b, account_address: 0xB, private_key_hex: kb}\n"));
  ASSERT_TRUE(multi);
  auto two = resolvedAccounts(*multi);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].PrivateKeyHex, "ka");
  EXPECT_EQ(two[1].AccountAddress, "0xB");
  EXPECT_EQ(two[1].PrivateKeyHex, "kb");

  env.set("HL_PRIVATE_KEY", "");  // set but empty: no override
  auto keep = loadConfig(dir.write("k.yml", "private_key_hex: filekey\n"));
  EXPECT_EQ(keep->PrivateKeyHex, "filekey");
}

TEST_F(ConfigTest, MergeKeysBringInWhatAMappingDoesNotSet) {
  // Places the merge key before the mapping's own keys, as a list of mappings, and after the own
  // keys. Position makes no difference to a3, whose own address stands although the merge follows
  // it.
  auto path = dir.write("c.yml", std::string(R"(base: &base
  private_key_hex: )") + kKey + R"(
  account_address: "0xbase"
defaults: &defaults
  slippage_pct: 1.5
  reconnect_base_ms: 50
<<: *defaults
slippage_pct: 2.5
accounts:
  - <<: *base
    account_id: a1
  - <<: [{account_address: "0xfirst"}, *base]
    account_id: a2
  - account_id: a3
    account_address: "0xown"
    <<: *base
)");
  auto c = loadConfig(path);
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(c->SlippagePct, 2.5);     // an explicit key wins over a merged one
  EXPECT_EQ(c->ReconnectBaseMs, 50);  // a merged key the mapping does not set
  ASSERT_EQ(c->Accounts.size(), 3u);
  EXPECT_EQ(c->Accounts[0].PrivateKeyHex, kKey);
  EXPECT_EQ(c->Accounts[0].AccountAddress, "0xbase");
  EXPECT_EQ(c->Accounts[1].AccountAddress, "0xfirst");  // the earlier of two merged mappings
  EXPECT_EQ(c->Accounts[1].PrivateKeyHex, kKey);
  EXPECT_EQ(c->Accounts[2].AccountAddress, "0xown");
  EXPECT_EQ(c->Accounts[2].PrivateKeyHex, kKey);

  // A merge needs a mapping or a list of mappings, so a bare number fails the load.
  auto bad = loadConfig(dir.write("bad.yml", "<<: 5\n"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().msg.find("map merge requires map or sequence of maps"), std::string::npos) << bad.error().msg;
}

// Found by fuzzing: an alias inside the collection it names made an endless tree (a
// reference cycle, and a walk that never ends).
TEST_F(ConfigTest, AnAliasInsideItsOwnAnchorIsAnError) {
  // Three ways to close the loop: a list holding itself, a mapping merging itself, and an alias
  // nested one level deeper under an unknown key.
  for (const char* yaml : {"symbols: &s [*s]\n", "base: &b\n  <<: *b\n", "accounts: &a\n  - x: [1, *a]\n"}) {
    auto c = loadConfig(dir.write("c.yml", yaml));
    ASSERT_FALSE(c) << yaml;
    EXPECT_NE(c.error().msg.find("anchor value contains itself"), std::string::npos) << c.error().msg;
  }
}

// 1e400 is beyond the largest double, about 1.8e308, and twenty nines are beyond the int64 limit
// of about 9.2e18. Both must fail the load instead of being clamped or wrapped.
TEST_F(ConfigTest, NumbersOutOfRangeAreTypeErrors) {
  for (const char* yaml : {"reconnect_base_ms: 1e400\n", "reconnect_max_ms: -1e400\n", "slippage_pct: 1e400\n",
                           "reconnect_base_ms: 99999999999999999999\n"}) {
    auto c = loadConfig(dir.write("c.yml", yaml));
    ASSERT_FALSE(c) << yaml;
    EXPECT_NE(c.error().msg.find("cannot unmarshal !!"), std::string::npos) << c.error().msg;
  }
  // Too small is treated differently from too large: 1e-400 is below the smallest double and loads
  // as 0.
  auto tiny = loadConfig(dir.write("c.yml", "slippage_pct: 1e-400\n"));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->SlippagePct, 0);
}

TEST(KeyFromHex, AcceptsAndRejects) {
  auto plain = keyFromHex(kKey);
  ASSERT_TRUE(plain);
  EXPECT_EQ(eip55(plain->address), kKeyAddress);
  // The "0x" prefix is optional and does not change the key; only the lower-case form is accepted,
  // as the "0X" row below shows.
  auto prefixed = keyFromHex(std::string("0x") + kKey);
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->address, plain->address);

  // Valid private keys run from 1 to one below this number, so the order itself is the smallest
  // value that is too large.
  std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";  // the curve order
  // The rows also fix which complaint comes first. "0x12g4" is too short as well, but the bad
  // character is reported; "abc" has an odd number of digits and so makes no whole bytes; "abcd"
  // makes two bytes where 32 are needed.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "private key not set"},
      {std::string("0X") + kKey, "invalid private key: invalid hex character 'X' in private key"},
      {"0x12g4", "invalid private key: invalid hex character 'g' in private key"},
      {"abc", "invalid private key: invalid hex data for private key"},
      {"abcd", "invalid private key: invalid length, need 256 bits"},
      {n, "invalid private key: invalid private key, >=N"},
      {std::string(64, 'f'), "invalid private key: invalid private key, >=N"},
      {std::string(64, '0'), "invalid private key: invalid private key, zero or negative"},
  };
  for (const auto& c : cases) {
    auto r = keyFromHex(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().msg, c.want);
  }
}

}  // namespace
}  // namespace hl::config
