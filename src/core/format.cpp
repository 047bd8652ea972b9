/*
 * Builds log and error text from printf-style format strings, and parses decimal text into
 * numbers. vformat walks the format string and hands each verb to the next FmtArg, whose stored
 * kind picks the helper: appendQuoted for escaped text, appendFixed or appendShortestG for floats.
 * These append to the caller's string, so one output buffer serves a whole message. parseDecimal
 * tries an exact fast path before the general parser.
 */
#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace hl {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Decodes one UTF-8 sequence; returns its length, or 0 when it is not valid.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length; a stray continuation byte such as 0x80 matches none
  // of them and yields 0.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    r = b;
    return 1;
  }
  // Keeps the payload bits of the lead byte: mask 0x1f, 0x0f or 0x07 for two, three or four bytes.
  // E2 82 AC gives 2, then 0x82, then 0x20ac.
  r = b & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3f);
  }
  // Indexed by length, the smallest code point that needs it: C0 80 decodes to 0, below 0x80, and
  // is rejected as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  return n;
}

// Characters that are valid but not printable, so they are escaped rather than shown.
bool printableRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;  // C1 controls
  if (r == 0xad) return false;              // soft hyphen
  if (r >= 0x200b && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb)) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  // Matches the last two code points of each plane, such as 0xffff and 0x1fffe.
  if ((r & 0xfffe) == 0xfffe) return false;      // non-characters
  return true;
}

void appendEscapedRune(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x80) {
    out += "\\x";
    out += kHex[r >> 4];
    out += kHex[r & 15];
    return;
  }
  int digits = r <= 0xffff ? 4 : 8;
  out += r <= 0xffff ? "\\u" : "\\U";
  for (int k = digits - 1; k >= 0; --k) out += kHex[(r >> (4 * k)) & 15];
}

}  // namespace

bool appendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      // Just the bad byte is escaped and decoding resumes at the next one, so valid text after it
      // is kept.
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printableRune(r)) {
      out.append(s.substr(i, n));
    } else {
      appendEscapedRune(out, r);
    }
    i += n;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

std::string quoteChar(unsigned char c) {
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
  } else if (c < 0x80) {
    appendEscapedRune(out, c);
  } else {
    // A byte above 0x7f stands for the code point of the same value.
    char buf[3] = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f)), 0};
    if (printableRune(c)) {
      out += buf;
    } else {
      appendEscapedRune(out, c);
    }
  }
  out += '\'';
  return out;
}

void appendShortestG(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  int exp = 0;
  auto e = sci.find('e');
  // from_chars rejects a leading plus, so the sign of e+06 is skipped, while the minus of e-05 is
  // kept for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(sci);  // to_chars writes at least two exponent digits, as %g does
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void appendFixed(std::string& out, double v, int decimals) {
  if (appendNonFinite(out, v)) return;
  // The 309 integer digits of the largest double, a sign and a point leave room for 89 decimals.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

std::string_view trimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string asciiLower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

namespace {

// Decimal text of up to 15 significant digits and at most 22 after the point, the shape
// of every price and size the venue sends: the digits as an integer and one division by
// an exact power of ten give the correctly rounded value, as the full parser would.
std::optional<double> shortDecimal(std::string_view s) {
  // 10^22 is the largest power of ten that a double holds exactly, so the table ends there.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  i += neg;
  // A long run of digits can wrap m, which does no harm: the digit count rejects such text below.
  uint64_t m = 0;
  int digits = 0, fraction = 0;
  const size_t intStart = i;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) m = m * 10 + static_cast<uint64_t>(s[i] - '0');
  // Text with no digit before the point, such as .5, is left to the general parser.
  if (i == intStart) return std::nullopt;
  if (i < s.size()) {
    if (s[i] != '.') return std::nullopt;
    const size_t fracStart = ++i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits, ++fraction)
      m = m * 10 + static_cast<uint64_t>(s[i] - '0');
    if (i == fracStart || i != s.size()) return std::nullopt;
  }
  // Leading zeros count as digits. For 0.25, m is 25, digits is 3 and fraction is 2, giving 25 /
  // 100.
  if (digits > 15 || fraction > 22) return std::nullopt;  // m < 10^15 < 2^53: exact as a double
  double v = static_cast<double>(m) / kPow10[fraction];
  return neg ? -v : v;
}

}  // namespace

std::optional<double> parseDecimal(std::string_view s) {
  if (auto v = shortDecimal(s)) return v;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also accepts inf and nan, and stops at the first byte it can't use, so 1.5x is
  // caught by the end check.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

void FmtArg::append(std::string& out, char verb, int precision) const {
  switch (kind_) {
    case Kind::Int:
      // Signed integers honour %f and %g by way of a double; other verbs, %q included, print plain
      // digits.
      if (verb == 'f' || verb == 'g') {
        verb == 'f' ? appendFixed(out, static_cast<double>(i_), precision < 0 ? 6 : precision)
                    : appendShortestG(out, static_cast<double>(i_));
      } else {
        appendInt(out, i_);
      }
      return;
    case Kind::Uint:
      appendUint(out, u_);
      return;
    case Kind::Float:
      if (verb == 'f') {
        appendFixed(out, f_, precision < 0 ? 6 : precision);
      } else if (verb == 'd') {
        // Go's form for a mismatched verb: 1.5 under %d prints %!d(float64=1.5).
        out += "%!d(float64=";
        appendShortestG(out, f_);
        out += ')';
      } else {
        appendShortestG(out, f_);
      }
      return;
    case Kind::Bool:
      out += b_ ? "true" : "false";
      return;
    case Kind::Text:
    case Kind::Err:
      if (verb == 'q') {
        appendQuoted(out, s_);
      } else {
        out.append(s_);
      }
      return;
  }
}

// Arguments are consumed left to right; surplus ones are ignored, and a verb without one prints as
// %!s(MISSING).
std::string vformat(std::string_view fmt, const FmtArg* args, size_t n) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone percent sign at the very end is copied as text.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    ++i;
    // -1 marks a precision that was not given, which %f turns into 6 decimals; %.f gives 0.
    int precision = -1;
    if (fmt[i] == '.') {
      precision = 0;
      while (++i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') precision = precision * 10 + (fmt[i] - '0');
      if (i == fmt.size()) break;
    }
    char verb = fmt[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    args[next++].append(out, verb, precision);
  }
  return out;
}

}  // namespace hl
