#pragma once
// The service's configuration: one YAML file, read once at start-up.

#include <cstdint>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/fields.hpp"

namespace hl::config {

struct SymbolConfig {
  std::string Coin;    // the coin's name on the exchange
  std::string Symbol;  // the instrument's symbol on the hub
  // Equal only when both names match exactly, letter case included.
  bool operator==(const SymbolConfig&) const = default;
};

struct AccountConfig {
  std::string AccountID;
  std::string AccountAddress;
  std::string PrivateKeyHex;  // secret
};

struct Config {
  std::string HLWSURL;
  std::string HLRestURL;
  std::string Name;
  std::string Venue;
  std::vector<SymbolConfig> Symbols;
  double SlippagePct = 0;
  std::string CorvaneWSURL;
  std::string CorvaneAPIKey;  // secret
  int64_t ReconnectBaseMs = 0;
  int64_t ReconnectMaxMs = 0;
  int64_t RequestTimeoutMs = 10000;  // every exchange request's deadline
  int64_t MaxBatch = 40;             // the most orders, cancels or amendments one request carries
  int64_t CommandMaxAgeMs = 5000;    // a placement or amendment older than this is refused; 0: no limit
  int64_t RequestWeightPerMinute = 1000;  // the process's share of the exchange's per-IP budget
  int64_t DeadManSwitchSeconds = 0;  // the exchange cancels resting orders this long after the last renewal; 0: off
  std::vector<AccountConfig> Accounts;
  // The key private_key_hex exists both here and inside an accounts entry; the decoder tells them
  // apart by nesting alone.
  std::string PrivateKeyHex;  // secret
  std::string AccountAddress;
  int64_t AccountTTLSeconds = 0;
  bool AutoStart = true;
  std::string MetricsListen;  // HOST:PORT of the metrics and health endpoint; empty: none
};

inline constexpr std::string_view kTestnetWSURL = "wss://api.hyperliquid-testnet.xyz/ws";
inline constexpr std::string_view kTestnetRestURL = "https://api.hyperliquid-testnet.xyz";
inline constexpr std::string_view kDefaultHubURL = "ws://localhost:8080/ws";
inline constexpr int64_t kMaxDurationMs = 86'400'000;  // the longest deadline or back-off a key takes
inline constexpr int64_t kMaxBatchLimit = 1000;
inline constexpr int64_t kMinRequestWeight = 60;  // room for the heaviest request the service makes (20)

Config defaults();
Result<Config> loadConfig(const std::string& path);
void applyIdentityFallback(Config& cfg);
std::vector<AccountConfig> resolvedAccounts(const Config& cfg);

struct KeyInfo {
  PrivateKey key;
  Address address;
};
Result<KeyInfo> keyFromHex(std::string_view hex);

}  // namespace hl::config

namespace hl {

template <>
struct Record<config::SymbolConfig> {
  using T = config::SymbolConfig;
  static constexpr auto fields = std::make_tuple(field("coin", &T::Coin), field("symbol", &T::Symbol));
};

template <>
struct Record<config::AccountConfig> {
  using T = config::AccountConfig;
  static constexpr auto fields = std::make_tuple(field("account_id", &T::AccountID),
                                                 field("account_address", &T::AccountAddress),
                                                 field("private_key_hex", &T::PrivateKeyHex));
};

template <>
struct Record<config::Config> {
  using T = config::Config;
  static constexpr auto fields = std::make_tuple(
      field("hl_ws_url", &T::HLWSURL), field("hl_rest_url", &T::HLRestURL), field("name", &T::Name),
      field("venue", &T::Venue), field("symbols", &T::Symbols), field("slippage_pct", &T::SlippagePct),
      field("corvane_ws_url", &T::CorvaneWSURL), field("corvane_api_key", &T::CorvaneAPIKey),
      field("reconnect_base_ms", &T::ReconnectBaseMs), field("reconnect_max_ms", &T::ReconnectMaxMs),
      field("request_timeout_ms", &T::RequestTimeoutMs), field("max_batch", &T::MaxBatch),
      field("command_max_age_ms", &T::CommandMaxAgeMs), field("request_weight_per_minute", &T::RequestWeightPerMinute),
      field("dead_man_switch_seconds", &T::DeadManSwitchSeconds),
      field("accounts", &T::Accounts), field("private_key_hex", &T::PrivateKeyHex),
      field("account_address", &T::AccountAddress), field("account_ttl_seconds", &T::AccountTTLSeconds),
      field("auto_start", &T::AutoStart), field("metrics_listen", &T::MetricsListen));
};

}  // namespace hl
