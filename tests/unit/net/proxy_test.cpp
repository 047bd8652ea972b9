/*
 * Checks which NO_PROXY entries make a request bypass the configured proxy, by setting the
 * environment and asking proxyFor about a parsed URL.
 */
#include <gtest/gtest.h>

#include "net/proxy.hpp"
#include "support/env.hpp"

namespace hl::net {
namespace {

TEST(Proxy, NoProxyEntries) {
  struct Case {
    const char* noProxy;
    const char* url;
    bool proxied;
  };
  // A bare domain also covers its subdomains, with or without a leading dot. An entry with a port
  // must match the URL's port, which is 443 for https when none is given.
  const std::vector<Case> cases = {
      {"", "https://api.example.com/info", true},
      {"example.com", "https://api.example.com/info", false},
      {".example.com", "https://api.example.com/info", false},
      {"other.com, *", "https://api.example.com/info", false},
      {"api.example.com:8443", "https://api.example.com/info", true},
      {"api.example.com:443", "https://api.example.com/info", false},
      // Entries that name no host are skipped, not read past their end.
      {":8080", "https://api.example.com/info", true},
      {":443", "https://api.example.com/info", true},
      {".", "https://api.example.com/info", true},
      {" , :443 ,, example.com", "https://api.example.com/info", false},
  };
  for (const auto& c : cases) {
    // A fresh scope for each case, with the lowercase variables unset so that the machine's own
    // settings cannot decide the result.
    test::EnvScope env;
    env.set("HTTPS_PROXY", "http://proxy.local:3128");
    env.unset("https_proxy");
    env.set("NO_PROXY", c.noProxy);
    env.unset("no_proxy");
    auto target = parseUrl(c.url);
    ASSERT_TRUE(target);
    auto p = proxyFor(*target);
    EXPECT_EQ(p.has_value(), c.proxied) << "NO_PROXY=" << c.noProxy;
    if (p) {
      EXPECT_EQ(p->host, "proxy.local");
    }
  }
}

}  // namespace
}  // namespace hl::net
