/*
 * Picks the proxy for a target URL from the environment, or none. proxyFor lets loopback hosts go
 * direct first, then reads the variable that matches the target's scheme, then walks the NO_PROXY
 * list, and only after that parses the proxy's own address. Nothing is cached, so a changed
 * variable counts from the next call.
 */
#include "net/proxy.hpp"

#include <cstdlib>

#include "core/format.hpp"

namespace hl::net {
namespace {

std::string env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "::1";
}

bool excluded(const Url& target, const std::string& noProxy) {
  std::string host = asciiLower(target.host);
  size_t pos = 0;
  while (pos <= noProxy.size()) {
    auto comma = noProxy.find(',', pos);
    std::string entry = noProxy.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    entry = asciiLower(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string port;
    // A port is split off only at a single colon in an entry without brackets: "example.com:8080"
    // limits the entry to port 8080, while "::1" stays whole.
    if (auto c = entry.rfind(':'); c != std::string::npos && entry.find(']') == std::string::npos &&
                                   entry.find(':') == c) {
      port = entry.substr(c + 1);
      entry.resize(c);
    }
    if (!port.empty() && port != target.effectivePort()) continue;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;  // ":8080" or ".": names no host
    // The added dot keeps the match on a label boundary: "example.com" covers "api.example.com"
    // but not "badexample.com".
    if (host == entry || host.ends_with("." + entry)) return true;
  }
  return false;
}

}  // namespace

std::optional<Url> proxyFor(const Url& target) {
  if (isLoopback(target.host)) return std::nullopt;
  std::string proxy = target.secure() ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || excluded(target, env("NO_PROXY", "no_proxy"))) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto u = parseUrl(proxy);
  if (!u) return std::nullopt;
  return *u;
}

}  // namespace hl::net
