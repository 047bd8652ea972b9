/*
 * Builds the service's configuration in layers and turns its key text into signing keys.
 * loadConfig starts from the defaults, lets the file overwrite them, checks the ranges, fills in
 * missing names and finally applies two environment variables. Start-up then calls
 * resolvedAccounts for the list of accounts and keyFromHex for each one's key, so a malformed key
 * is reported there and not by loadConfig. Bad values come back as error results whose text is
 * meant for the log.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "config/configexpand.hpp"
#include "config/files.hpp"
#include "core/log.hpp"

namespace hl::config {

// The base that Decode writes into, and the whole configuration when there is no file. The
// exchange URLs point to the test network, so trading on the main one has to be configured
// explicitly.
Config defaults() {
  Config c;
  c.HLWSURL = kTestnetWSURL;
  c.HLRestURL = kTestnetRestURL;
  c.Name = "hyperliquid";
  c.Symbols = {{"BTC", "BTC-USDC"}};
  c.SlippagePct = 3.0;
  c.CorvaneWSURL = kDefaultHubURL;
  c.ReconnectBaseMs = 500;
  c.ReconnectMaxMs = 30000;
  c.RequestTimeoutMs = 10000;
  c.MaxBatch = 40;
  c.CommandMaxAgeMs = 5000;
  c.RequestWeightPerMinute = 1000;
  c.DeadManSwitchSeconds = 0;
  c.AutoStart = true;
  return c;
}

// Name must be settled before Venue, which copies it. As defaults() supplies a name, loadConfig
// reaches the directory fallback only when the decoded file leaves the name empty; in /srv/desk it
// becomes "desk".
void applyIdentityFallback(Config& cfg) {
  if (cfg.Name.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
      auto last = cwd.filename().string();
      // "/" has no last element of its own; it stands for itself.
      cfg.Name = last.empty() ? cwd.string() : last;
    }
    logf("config: no `name:` set; falling back to %q (working directory) — set `name: %s` in config.yml", cfg.Name,
         cfg.Name);
  }
  if (cfg.Venue.empty()) cfg.Venue = cfg.Name;
}

// The order matters: defaults first, because decoding overwrites them, and the environment last,
// so that it wins over the file.
Result<Config> loadConfig(const std::string& path) {
  Config cfg = defaults();
  bool notFound = false;
  auto text = readFile(path, &notFound);
  // A missing file is accepted and the defaults stand, but any other read failure ends the load,
  // so an unreadable file is not mistaken for an absent one.
  if (!text && !notFound) return std::unexpected(text.error());
  if (text) {
    if (auto r = Decode(*text, cfg); !r) return std::unexpected(r.error());
  }
  // Without a positive deadline an exchange that never answers would hold an account for good.
  if (cfg.RequestTimeoutMs <= 0) return fail(format("request_timeout_ms must be positive, got %d", cfg.RequestTimeoutMs));
  // Beyond a day a deadline or a back-off is a typing error, and far enough beyond it
  // overflows the clock's arithmetic.
  for (auto [key, ms] : {std::pair{"request_timeout_ms", cfg.RequestTimeoutMs},
                         std::pair{"reconnect_base_ms", cfg.ReconnectBaseMs},
                         std::pair{"reconnect_max_ms", cfg.ReconnectMaxMs},
                         std::pair{"command_max_age_ms", cfg.CommandMaxAgeMs}})
    if (ms > kMaxDurationMs) return fail(format("%s must be at most %d (one day), got %d", key, kMaxDurationMs, ms));
  // The exchange wants the time at least 5 s ahead when the renewal arrives.
  if (cfg.DeadManSwitchSeconds != 0 && (cfg.DeadManSwitchSeconds < 6 || cfg.DeadManSwitchSeconds > 86400))
    return fail(format("dead_man_switch_seconds must be 0 (off) or from 6 to 86400, got %d", cfg.DeadManSwitchSeconds));
  if (cfg.RequestWeightPerMinute < kMinRequestWeight)
    return fail(format("request_weight_per_minute must be at least %d, got %d", kMinRequestWeight,
                       cfg.RequestWeightPerMinute));
  if (cfg.CommandMaxAgeMs < 0)
    return fail(format("command_max_age_ms must be 0 (no limit) or positive, got %d", cfg.CommandMaxAgeMs));
  // Both ends are allowed: 1 and kMaxBatchLimit pass, 0 is refused.
  if (cfg.MaxBatch < 1 || cfg.MaxBatch > kMaxBatchLimit)
    return fail(format("max_batch must be from 1 to %d, got %d", kMaxBatchLimit, cfg.MaxBatch));
  // Runs after the checks, so a rejected configuration logs no fallback name.
  applyIdentityFallback(cfg);
  // An unset or empty variable leaves the file's value in place, so the environment can replace a
  // secret but not erase it.
  if (const char* k = std::getenv("HL_PRIVATE_KEY"); k && *k) cfg.PrivateKeyHex = k;
  if (const char* k = std::getenv("CORVANE_API_KEY"); k && *k) cfg.CorvaneAPIKey = k;
  return cfg;
}

// The result is never empty. Once accounts are listed, the top-level address and key are ignored,
// including a key taken from HL_PRIVATE_KEY; otherwise they form a single account with an empty
// id.
std::vector<AccountConfig> resolvedAccounts(const Config& cfg) {
  if (!cfg.Accounts.empty()) return cfg.Accounts;
  return {AccountConfig{"", cfg.AccountAddress, cfg.PrivateKeyHex}};
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects the digits without a prefix. With hex digits only, 63 of them give the invalid data
// error and 62 the length error.
Result<KeyInfo> parseKey(std::string_view hex) {
  // The first bad character wins over an odd length, as a hex decoder reports them.
  for (char c : hex)
    if (hexDigit(c) < 0) return fail(format("invalid hex character %s in private key", quoteChar(c)));
  if (hex.size() % 2) return fail("invalid hex data for private key");
  if (hex.size() != 64) return fail("invalid length, need 256 bits");
  std::array<uint8_t, 32> bytes;
  // Two digits make one byte, high half first: "a3" is 10 << 4 | 3 = 163. The loop above has ruled
  // out hexDigit's -1.
  for (size_t i = 0; i < 32; ++i) bytes[i] = static_cast<uint8_t>(hexDigit(hex[2 * i]) << 4 | hexDigit(hex[2 * i + 1]));
  PrivateKey key(bytes);
  // Overwrites the local copy of the secret; this has to follow the construction of key, which
  // reads these bytes.
  std::fill(bytes.begin(), bytes.end(), 0);
  // A usable key lies from 1 to one below the curve's order. The library only says yes or no, so
  // the scan for zeros tells which end was missed.
  if (!secp256k1_ec_seckey_verify(secpContext(), key.data())) {
    bool zero = std::all_of(key.data(), key.data() + 32, [](uint8_t b) { return b == 0; });
    return fail(zero ? "invalid private key, zero or negative" : "invalid private key, >=N");
  }
  return KeyInfo{key, addressOf(key)};
}

}  // namespace

// Removes one lower-case "0x" if present; "0X" is refused for its X. A bare "0x" is not empty, so
// it fails on length rather than as a key not set.
Result<KeyInfo> keyFromHex(std::string_view hex) {
  if (hex.empty()) return fail("private key not set");
  if (hex.size() >= 2 && hex.starts_with("0x")) hex.remove_prefix(2);
  auto r = parseKey(hex);
  if (!r) return failWrap("invalid private key", r.error());
  return r;
}

}  // namespace hl::config
