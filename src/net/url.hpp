#pragma once
// URLs as the clients need them: scheme, user information, host, port, target.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hl::net {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // without the '@'
  std::string host;      // without brackets for IPv6
  std::string port;      // empty when not written
  std::string path;      // "/..." or empty
  std::string query;     // without the '?'

  // The port written, else the scheme's default.
  std::string effectivePort() const;
  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // "host:port", IPv6 in brackets.
  std::string hostPort() const;
  // Host header value: the port only when written.
  std::string hostHeader() const;
  // Request target: path (or "/") and query.
  std::string target() const;
  std::string str() const;
  // The URL without its user information, for error texts and log lines.
  std::string redacted() const;
};

// A URL's text with any "user:password@" taken out; for texts about URLs that did not parse.
std::string redactUrl(std::string_view text);

Result<Url> parseUrl(std::string_view text);
// Resolves a redirect's Location against the URL it came from.
Result<Url> resolveReference(const Url& base, std::string_view ref);

}  // namespace hl::net
