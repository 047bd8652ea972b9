// The service binary as a user runs it: command line, configuration errors, the
// identity line, stopping by signal, and secrets kept out of the log.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "app/cli.hpp"


#include "support/background_sandbox.hpp"
#include "support/env.hpp"
#include "support/process.hpp"

namespace hl {
namespace {

// "2009/01/23 01:23:23 " at the start of a line.
bool stamped(const std::string& line) {
  // Each d stands for one digit and any other character for itself, so the shape is exactly 20
  // characters long, trailing space included. Both the loop bound and the substr(20) in the
  // configuration test rely on that length.
  const char* shape = "dddd/dd/dd dd:dd:dd ";
  // Without this, a short or empty line would be indexed past its end. It also lets callers take
  // substr(20) after a true result without an exception.
  if (line.size() < 20) return false;
  // The cast matters because isdigit is undefined for negative values, which a plain char can hold
  // for bytes outside ASCII.
  for (size_t i = 0; i < 20; ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  return true;
}

// Nothing listens here: the hub link fails at once and waits out its back-off.
constexpr const char* kDeadHub = "corvane_ws_url: ws://127.0.0.1:1/ws\n";

// The path comes from the build as a macro. It is also the program name the usage text is expected
// to show.
const std::string kBin = HL_BINARY;
constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Binary, UsageAndCommandLineErrors) {
  test::Process help({kBin, "-h"});
  EXPECT_EQ(help.wait(), 0);
  // Compares the whole of standard error, so a log line before or after the usage text fails the
  // test.
  EXPECT_EQ(help.err(), app::usage(kBin));
  // The line feeds on both sides require the flag to stand alone on its line, with no value type
  // after it.
  EXPECT_NE(help.err().find("\n  -check-config\n"), std::string::npos);

  test::Process bad({kBin, "--bogus"});
  // Exit status 2 marks a bad command line; a bad configuration gives 1. The message names the
  // flag with one dash although two were typed.
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_TRUE(bad.err().starts_with("flag provided but not defined: -bogus\nUsage of "));

  // The flag comes last, so there is no following argument to take as its value.
  test::Process missing({kBin, "-config"});
  EXPECT_EQ(missing.wait(), 2);
  EXPECT_TRUE(missing.err().starts_with("flag needs an argument: -config\n"));
}

TEST(Binary, ConfigurationErrorsAreFatal) {
  test::TempDir dir;
  struct Case {
    // The complete text of the YAML file; the first case is an empty file, which is an error and
    // not a request for the defaults.
    std::string file;
    // How standard error must end. The time stamp varies from run to run and is checked apart.
    std::string line;
  } cases[] = {
      {"", "hyperliquid: config: EOF\n"},
      {"name: svc\nreconnect_base_ms: ${HL_TEST_UNSET_VAR}\n",
       "hyperliquid: config: config line 2: environment variable HL_TEST_UNSET_VAR is not set (or empty) and "
       "${HL_TEST_UNSET_VAR} has no :-default\n"},
      {"reconnect_max_ms: soon\n",
       "hyperliquid: config: yaml: line 1: cannot unmarshal !!str `soon` into int64 (key reconnect_max_ms)\n"},
      {"request_timeout_ms: 0\n", "hyperliquid: config: request_timeout_ms must be positive, got 0\n"},
      {"request_timeout_ms: -5\n", "hyperliquid: config: request_timeout_ms must be positive, got -5\n"},
      {"request_timeout_ms: 10000000000000\n",
       "hyperliquid: config: request_timeout_ms must be at most 86400000 (one day), got 10000000000000\n"},
      {"reconnect_base_ms: 86400001\n",
       "hyperliquid: config: reconnect_base_ms must be at most 86400000 (one day), got 86400001\n"},
      {"reconnect_max_ms: 99999999999\n",
       "hyperliquid: config: reconnect_max_ms must be at most 86400000 (one day), got 99999999999\n"},
      {"dead_man_switch_seconds: 5\n", "hyperliquid: config: dead_man_switch_seconds must be 0 (off) or from 6 to 86400, got 5\n"},
      {"request_weight_per_minute: 59\n", "hyperliquid: config: request_weight_per_minute must be at least 60, got 59\n"},
      {"command_max_age_ms: -1\n", "hyperliquid: config: command_max_age_ms must be 0 (no limit) or positive, got -1\n"},
      {"max_batch: 0\n", "hyperliquid: config: max_batch must be from 1 to 1000, got 0\n"},
      {"max_batch: 1001\n", "hyperliquid: config: max_batch must be from 1 to 1000, got 1001\n"},
      {"metrics_listen: localhost:9464\n",
       "hyperliquid: config: metrics_listen \"localhost:9464\": the host must be an IP address\n"},
  };
  for (const auto& c : cases) {
    // Every pass overwrites the same c.yml. That is sound because wait() has seen the previous
    // process end before the next file is written.
    test::Process p({kBin, "-config", dir.write("c.yml", c.file)});
    EXPECT_EQ(p.wait(), 1) << c.file;
    EXPECT_TRUE(p.err().ends_with(c.line)) << p.err();
    // The text right after the first stamp must already be the configuration error, so nothing may
    // be logged before it. The order of the operands matters: stamped() guards substr(20) against
    // short output.
    EXPECT_TRUE(stamped(p.err()) && p.err().substr(20).starts_with("hyperliquid: config: ")) << p.err();
  }
  // An endpoint that cannot listen is fatal too: the operator asked for it.
  asio::io_context ioc;
  // Port 0 lets the system choose a free port, and this constructor binds and listens at once. The
  // acceptor has to outlive the process below, or the port would be free again and the service
  // could start.
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string at = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  test::Process p({kBin, "-config", dir.write("c.yml", "metrics_listen: " + at + "\n")});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_TRUE(p.err().ends_with("hyperliquid: metrics: listen on " + at + ": Address already in use\n")) << p.err();
}

// Runs the service through a whole life: default settings, start-up lines, a failed link, then a
// stop by signal. The 60000 ms back-off is far longer than the test should take, so a prompt exit
// shows that the signal cut the wait short.
TEST(Binary, StartsWithDefaultsAndStopsOnSignal) {
  test::TempDir dir;
  test::BackgroundSandbox sandbox;
  // Environment values win for both secrets; neither may appear in the log.
  test::Process p({kBin, "--config=" + dir.write("c.yml", "hl_rest_url: " + sandbox.restURL + "\nhl_ws_url: " + sandbox.streamURL + "\n" +
                                                std::string(kDeadHub) + "reconnect_base_ms: 60000\n")},
                  {std::string("HL_PRIVATE_KEY=") + kKey, "CORVANE_API_KEY=hub-secret-token"});
  // The file sets neither symbols nor slippage, so one symbol and 3.0% are the defaults.
  ASSERT_TRUE(p.waitFor("hyperliquid: venue=hyperliquid symbols=1 slippage=3.0%\n")) << p.err();
  // The sandbox's REST address does not count as the main network, hence source b.
  ASSERT_TRUE(p.waitFor("hyperliquid: signing actions for the test network (source b)\n")) << p.err();
  ASSERT_TRUE(p.waitFor("hyperliquid: BTC asset index = 0\n")) << p.err();
  // The single-account form: the empty id, the key's own address for everything.
  ASSERT_TRUE(p.waitFor("hyperliquid: account_id=\"\" wallet=0xFCAd0B19bB29D4674531d6f115237E16AfCE377c\n")) << p.err();
  // A stop while the hub link waits out its back-off ends the wait at once.
  ASSERT_TRUE(p.waitFor("— reconnecting in 60000ms\n")) << p.err();
  p.signal(SIGTERM);
  p.signal(SIGINT);  // a second signal is absorbed
  // Status 0 means the service handled the signals itself and was not killed by them.
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(p.err().ends_with(" hyperliquid: stopped\n")) << p.err();
  // Searched only after the exit, so that the lines logged while stopping are covered too.
  EXPECT_EQ(p.err().find(kKey), std::string::npos);
  EXPECT_EQ(p.err().find("hub-secret-token"), std::string::npos);
}

TEST(Binary, UnknownCoinEndsTheStart) {
  test::TempDir dir;
  test::BackgroundSandbox sandbox;
  // DOGE stands between two coins the sandbox lists. ETH before it must resolve, and BTC after it
  // must never be reached, which shows that coins are looked up in order and the first failure
  // ends the start.
  auto cfg = dir.write("c.yml", sandbox.configLines() +
                                    "symbols:\n  - {coin: ETH, symbol: ETH-USDC}\n  - {coin: DOGE, symbol: DOGE-USDC}\n"
                                    "  - {coin: BTC, symbol: BTC-USDC}\n");
  test::Process p({kBin, "-config", cfg});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find(" hyperliquid: ETH asset index = 1\n"), std::string::npos) << p.err();
  EXPECT_TRUE(p.err().ends_with(" hyperliquid: asset index for DOGE: coin \"DOGE\" not found in universe\n")) << p.err();
  EXPECT_EQ(p.err().find("BTC asset index"), std::string::npos);
}

TEST(Binary, AccountsAreAssembledInOrderAndABadKeyEndsTheStart) {
  test::TempDir dir;
  test::BackgroundSandbox sandbox;
  // The empty symbols key leaves no coin to look up, so the run goes straight on to the accounts.
  // The first one has its own address and gets separate signing and query values; the second has a
  // malformed key.
  auto cfg = dir.write("c.yml", sandbox.configLines() + "symbols:\naccounts:\n"
                                    "  - {account_id: main, account_address: 0xAbCdEf0000000000000000000000000000000001,"
                                    " private_key_hex: " + std::string(kKey) + "}\n"
                                    "  - {account_id: hedge, private_key_hex: 0xnothex}\n");
  // A valid key in the environment does not rescue the second account: its own bad key still ends
  // the start.
  test::Process p({kBin, "-config", cfg}, {std::string("HL_PRIVATE_KEY=") + kKey});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find(" hyperliquid: account_id=\"main\" signing=0xFCAd0B19bB29D4674531d6f115237E16AfCE377c "
                         "query=0xAbCdEf0000000000000000000000000000000001\n"),
            std::string::npos)
      << p.err();
  // The complaint is about 'n', the first character after 0x, so the prefix itself is accepted.
  EXPECT_TRUE(p.err().ends_with(" hyperliquid: account key: invalid private key: invalid hex character 'n' in private key\n"))
      << p.err();
  // The error may quote the one offending character but not the key's text.
  EXPECT_EQ(p.err().find("nothex"), std::string::npos);
}

TEST(Binary, CheckConfigResolvesEverythingAndStartsNoLink) {
  test::TempDir dir;
  test::BackgroundSandbox sandbox;
  const std::string accounts = "accounts:\n  - {account_id: main, private_key_hex: " + std::string(kKey) + "}\n";
  // Good: identity lines, every coin resolved, then exit 0 without dialling the hub.
  test::Process good({kBin, "-check-config", "-config",
                      dir.write("good.yml", sandbox.configLines() + "symbols:\n  - {coin: BTC, symbol: BTC-USDC}\n  - {coin: ETH, symbol: ETH-USDC}\n" +
                                                accounts)});
  // No signal is sent here, so the wait ends only because the check finishes by itself.
  EXPECT_EQ(good.wait(), 0);
  EXPECT_NE(good.err().find(" hyperliquid: ETH asset index = 1\n"), std::string::npos) << good.err();
  EXPECT_NE(good.err().find(" hyperliquid: account_id=\"main\" wallet=0xFCAd0B19bB29D4674531d6f115237E16AfCE377c\n"),
            std::string::npos)
      << good.err();
  EXPECT_TRUE(good.err().ends_with(" hyperliquid: configuration checked: 1 account(s), 2 symbol(s)\n")) << good.err();
  // Both links log under their own prefix; the absence of these prefixes shows that neither was
  // started.
  EXPECT_EQ(good.err().find("corvane:"), std::string::npos);
  EXPECT_EQ(good.err().find("hl_ws:"), std::string::npos);

  // Bad: a coin the exchange does not list; then a bad key. Each prints its failure, exit 1.
  test::Process coin({kBin, "--check-config", "-config",
                      dir.write("coin.yml", sandbox.configLines() + "symbols:\n  - {coin: DOGE, symbol: DOGE-USDC}\n" + accounts)});
  EXPECT_EQ(coin.wait(), 1);
  EXPECT_TRUE(coin.err().ends_with(" hyperliquid: asset index for DOGE: coin \"DOGE\" not found in universe\n")) << coin.err();
  // Two hex digits are too few for a 32-byte key. Only the start of the message is checked, not
  // the reason given. The flag's three spellings in this test, with one dash, two dashes and
  // =true, must all work.
  test::Process key({kBin, "-check-config=true", "-config",
                     dir.write("key.yml", sandbox.configLines() + "symbols:\naccounts:\n  - {account_id: x, private_key_hex: 12}\n")});
  EXPECT_EQ(key.wait(), 1);
  EXPECT_NE(key.err().find(" hyperliquid: account key: "), std::string::npos) << key.err();
}

TEST(Binary, EnvironmentReferencesFillTypedValues) {
  test::TempDir dir;
  // HL_TEST_SLIP is not passed to the process, so its :-default applies, while HL_TEST_VENUE comes
  // from the environment. The empty symbols key replaces the default symbol with none.
  auto cfg = dir.write("c.yml", std::string(kDeadHub) + "venue: ${HL_TEST_VENUE}\nslippage_pct: ${HL_TEST_SLIP:-1.25}\nsymbols:\n");
  test::Process p({kBin, "-config", cfg}, {"HL_TEST_VENUE=perp", std::string("HL_PRIVATE_KEY=") + kKey});
  // 1.25 is exact in binary, so rounding to one decimal is a tie and goes to the even digit: 1.2,
  // not 1.3.
  ASSERT_TRUE(p.waitFor("hyperliquid: venue=perp symbols=0 slippage=1.2%\n")) << p.err();
  ASSERT_TRUE(p.waitFor("reconnecting in")) << p.err();
  // SIGINT alone must also give a normal exit; the earlier test sends SIGTERM first.
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace hl
