#pragma once
// Failures are values: every fallible operation yields Result<T>. The error text is
// what the operator reads in the log, so wrapping only ever prefixes it.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace hl {

struct Error {
  std::string msg;
  // The request was written and may have taken effect at the peer (no answer came, or
  // none that could be read): only asking the peer settles it.
  bool outcomeUnknown = false;
  // The peer refused it for its request rate (HTTP 429): nothing was carried out.
  bool rateLimited = false;

  Error() = default;
  explicit Error(std::string m) : msg(std::move(m)) {}
  const std::string& text() const { return msg; }
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }

// "prefix: cause"
inline Error wrap(std::string_view prefix, const Error& cause) {
  std::string s;
  s.reserve(prefix.size() + 2 + cause.msg.size());
  s.append(prefix).append(": ").append(cause.msg);
  Error e(std::move(s));
  e.outcomeUnknown = cause.outcomeUnknown;
  e.rateLimited = cause.rateLimited;
  return e;
}

// A failure after which the request may still have taken effect.
inline std::unexpected<Error> failUnknown(std::string msg) {
  Error e(std::move(msg));
  e.outcomeUnknown = true;
  return std::unexpected(std::move(e));
}

inline std::unexpected<Error> failWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(wrap(prefix, cause));
}

}  // namespace hl
