/*
 * Splits URL text into its parts, puts them together again and resolves redirects. parseUrl cuts
 * from the outside in: scheme, authority, user information, host and port, then fragment, query
 * and path. The fragment is dropped and nothing is percent-decoded. An empty host passes, so
 * callers must check it before they dial.
 */
#include "net/url.hpp"

#include <algorithm>

#include "core/format.hpp"

namespace hl::net {

std::string Url::effectivePort() const {
  if (!port.empty()) return port;
  return secure() ? "443" : "80";
}

// A host with a colon is taken for an IPv6 address, which needs brackets to keep its colons apart
// from the port's.
static std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string Url::hostPort() const { return bracketed(host) + ":" + effectivePort(); }

std::string Url::hostHeader() const { return port.empty() ? bracketed(host) : bracketed(host) + ":" + port; }

std::string Url::target() const {
  std::string t = path.empty() ? "/" : path;
  if (!query.empty()) t += "?" + query;
  return t;
}

std::string Url::str() const {
  std::string s = scheme + "://";
  if (!userinfo.empty()) s += userinfo + "@";
  s += hostHeader() + path;
  if (!query.empty()) s += "?" + query;
  return s;
}

std::string Url::redacted() const {
  Url u = *this;
  u.userinfo.clear();
  return u.str();
}

std::string redactUrl(std::string_view text) {
  auto start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  auto end = text.find_first_of("/?#", start);
  // The last '@' before the path counts, as a password may hold one: "u:p@ss@host/x@y" becomes
  // "host/x@y".
  auto at = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

Result<Url> parseUrl(std::string_view text) {
  Url u;
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return fail(format("parse %q: missing protocol scheme", redactUrl(text)));
  u.scheme.assign(text.substr(0, colon));
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return fail(format("parse %q: first path segment in URL cannot contain colon", redactUrl(text)));
  std::string_view rest = text.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Must come off before the port is sought, since user information often has a colon of its own.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo.assign(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  // Brackets are tested first, or the search for the last colon would cut "[::1]" inside the
  // address. After the bracket only a colon with the port, or nothing, may follow.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(format("parse %q: missing ']' in host", redactUrl(text)));
    u.host.assign(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(":")) u.port.assign(authority.substr(1));
    else if (!authority.empty()) return fail(format("parse %q: invalid port after host", redactUrl(text)));
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    u.host.assign(authority.substr(0, pc));
    u.port.assign(authority.substr(pc + 1));
  } else {
    u.host.assign(authority);
  }
  // An empty port, as in "host:", passes and means the scheme's default.
  for (char c : u.port)
    if (c < '0' || c > '9') return fail(format("parse %q: invalid port %q after host", redactUrl(text), ":" + u.port));
  // The fragment goes before the query is sought, so in "/a#b?c" the path is "/a" and the query
  // stays empty.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    u.query.assign(tail.substr(q + 1));
    tail = tail.substr(0, q);
  }
  u.path.assign(tail);
  return u;
}

Result<Url> resolveReference(const Url& base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return parseUrl(ref);
  Url u = base;
  u.query.clear();
  // Only the scheme is inherited here. This test must stay ahead of the one for a single "/",
  // which would take the host for a path.
  if (ref.starts_with("//")) return parseUrl(base.scheme + ":" + std::string(ref));
  auto q = ref.find('?');
  std::string_view p = ref.substr(0, q);
  if (q != std::string_view::npos) u.query.assign(ref.substr(q + 1));
  if (p.starts_with("/")) {
    u.path.assign(p);
  } else if (!p.empty()) {
    // The last segment of the base path is replaced: "/a/b" with "c" gives "/a/c", and an empty
    // base path gives "/c".
    auto slash = u.path.rfind('/');
    u.path = (slash == std::string::npos ? "/" : u.path.substr(0, slash + 1)) + std::string(p);
  }
  return u;
}

}  // namespace hl::net
