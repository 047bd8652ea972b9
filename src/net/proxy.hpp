#pragma once
// Proxies from the environment: HTTP_PROXY for plain targets, HTTPS_PROXY for TLS
// targets (upper or lower case), NO_PROXY for exceptions. Loopback targets are never
// proxied.

#include <optional>

#include "net/url.hpp"

namespace hl::net {

std::optional<Url> proxyFor(const Url& target);

}  // namespace hl::net
