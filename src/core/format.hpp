#pragma once
// The printf-style verbs of the log and error texts:
//   %s  text as is          %d  integer           %v / %w  default form (an Error's text)
//   %q  double-quoted text with backslash escapes (printable UTF-8 kept)
//   %g  shortest exact float; exponent form below 1e-4 and from 1e6 (1e-05, 1e+06)
//   %.Nf fixed with N decimals (ties to even)    %% a percent sign

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hl {

class FmtArg {
 public:
  enum class Kind { Int, Uint, Float, Text, Bool, Err };

  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FmtArg(T v) : kind_(Kind::Int), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Uint), u_(v) {}
  FmtArg(char c) : kind_(Kind::Text), s_(&c_, 1), c_(c) {}
  FmtArg(double v) : kind_(Kind::Float), f_(v) {}
  FmtArg(bool v) : kind_(Kind::Bool), b_(v) {}
  FmtArg(std::string_view v) : kind_(Kind::Text), s_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::Text), s_(v) {}
  FmtArg(const char* v) : kind_(Kind::Text), s_(v) {}
  FmtArg(const Error& e) : kind_(Kind::Err), s_(e.msg) {}
  FmtArg(const FmtArg& o) : kind_(o.kind_), i_(o.i_), u_(o.u_), f_(o.f_), b_(o.b_), s_(o.s_), c_(o.c_) {
    if (o.s_.data() == &o.c_) s_ = std::string_view(&c_, 1);
  }
  FmtArg& operator=(const FmtArg&) = delete;

  void append(std::string& out, char verb, int precision) const;

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::string_view s_;
  char c_ = 0;
};

std::string vformat(std::string_view fmt, const FmtArg* args, size_t n);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return vformat(fmt, nullptr, 0);
  } else {
    const FmtArg a[] = {FmtArg(args)...};
    return vformat(fmt, a, sizeof...(Args));
  }
}

// %q of a text: "..." with Go-style escapes.
void appendQuoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);
// %q of a single byte: '...'.
std::string quoteChar(unsigned char c);
// %g: shortest exact form, exponent when the decimal exponent is < -4 or >= 6.
void appendShortestG(std::string& out, double v);
// %.Nf
void appendFixed(std::string& out, double v, int decimals);
// NaN, +Inf or -Inf, as Go prints them; false (and nothing written) for a finite number.
bool appendNonFinite(std::string& out, double v);

// Without surrounding white space.
std::string_view trimSpace(std::string_view s);
// ASCII letters in lower case.
std::string asciiLower(std::string s);
// A decimal number the exchange sends as text ("0.25", "-1e-3"); nothing when the
// text is not a whole number or not finite.
std::optional<double> parseDecimal(std::string_view s);

}  // namespace hl
