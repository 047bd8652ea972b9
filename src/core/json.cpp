/*
 * Supplies the parts of the JSON layer that need no templates: escaping and number formatting for
 * the writer, and simdjson readers for free-form values, raw text and quoted numbers. Both
 * directions recurse through the header's templates: appendValue calls write, which comes back for
 * nested elements, and readDynamic calls read for objects, which comes back for their non-null
 * members. Writers append to the caller's string; readers return an Error that names the field
 * when one is known.
 */
#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "core/format.hpp"

namespace hl {

std::optional<double> JsonValue::number() const {
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return std::nullopt;
}

}  // namespace hl

namespace hl::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  for (int k = 3; k >= 0; --k) out += kHex[(cp >> (4 * k)) & 15];
}

// Length of a valid UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // ASCII gives 0 too: the caller has dealt with bytes below 0x80 before asking.
  size_t n = (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = b & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (size_t c = 0; c < t.size(); ++c) t[c] = plainJsonByte(static_cast<unsigned char>(c));
    return t;
  }();
  size_t i = 0;
  while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  if (i == s.size()) {  // the usual case: the text as it stands
    appendPlainQuoted(out, s);
    return;
  }
  out += '"';
  // Bytes from start up to i are pending: they need no change and are copied in one go when an
  // escape or the end is reached.
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendU(out, c);
      }
      start = ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {  // invalid UTF-8 becomes the replacement character
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, told apart by the last bit of the third byte.
    // Other valid sequences stay in the pending run.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      flush(i);
      appendU(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
      start = i + n;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

namespace {

// Prices and sizes are mostly short decimals. When the double nearest to m / 10^k, for an
// m of at most 15 digits, is the value itself, those digits are its shortest round-trip
// form: two different decimals of 15 significant digits or fewer never round to the same
// double. They are written straight from m, without the general shortest-digits search.
bool appendShortDecimal(std::string& out, double v) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr double kMaxDigits = 1e15;
  const double a = std::fabs(v);
  // Written as a negation so that NaN fails as well. Zero and values below 1e-6, which take
  // exponent form, are left to the caller.
  if (!(a >= 1e-6 && a < kMaxDigits)) return false;
  // The smallest k that fits wins, so no trailing zeros appear: 1.5 fails at k = 0 (m = 2) and
  // matches at k = 1 with m = 15.
  for (size_t k = 0; k < std::size(kPow10); ++k) {
    const double t = a * kPow10[k];
    // t grows with k, so no later power can bring it back to 15 digits.
    if (t >= kMaxDigits) return false;
    // t lies within a quarter of a unit of m whenever m / 10^k rounds to the value, and
    // below 2^52 adding a half is exact.
    const auto m = static_cast<uint64_t>(t + 0.5);
    const auto md = static_cast<double>(m);
    // Far from m by more than rounding can explain: no need to divide to know.
    if (std::fabs(t - md) > t * 0x1p-50 || md / kPow10[k] != a) continue;
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, m);
    const size_t n = static_cast<size_t>(r.ptr - digits);
    if (v < 0) out += '-';
    if (k == 0) {
      out.append(digits, n);
    } else if (n > k) {
      out.append(digits, n - k);
      out += '.';
      out.append(digits + (n - k), k);
    } else {
      // No digits stand before the point: 0.05 has m = 5, n = 1 and k = 2, so one zero is padded
      // in.
      out += "0.";
      out.append(k - n, '0');
      out.append(digits, n);
    }
    return true;
  }
  return false;
}

}  // namespace

bool appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (appendShortDecimal(out, v)) return true;
  double a = std::fabs(v);
  char buf[64];
  // Zero is kept out of this branch, which would print it as 0e+00.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    size_t n = static_cast<size_t>(r.ptr - buf);
    // to_chars pads the exponent to two digits; JSON here writes 1e-7, not 1e-07.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // 1.5e-07 becomes 1.5e-7. Positive exponents start at 21 here and have no padding zero.
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return true;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
  return true;
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// False means a non-finite float somewhere inside; out then holds partial text that must not be
// used.
bool appendValue(std::string& out, const JsonValue& v) {
  return std::visit(
      [&](const auto& x) -> bool {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          out += "null";
          return true;
        } else {
          return write(out, x);
        }
      },
      v.v);
}

bool keyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error decodeError(simdjson::error_code ec, std::string_view where) {
  if (where.empty()) return Error(std::string("json: ") + simdjson::error_message(ec));
  return Error(format("json: field %q: %s", where, simdjson::error_message(ec)));
}

Result<std::string> rawOf(od::value& v) {
  od::json_type t;
  if (auto ec = v.type().get(t)) return std::unexpected(decodeError(ec, ""));
  std::string_view raw;
  simdjson::error_code ec = simdjson::SUCCESS;
  if (t == od::json_type::object) {
    od::object o;
    ec = v.get_object().get(o);
    if (!ec) ec = o.raw_json().get(raw);
  } else if (t == od::json_type::array) {
    od::array a;
    ec = v.get_array().get(a);
    if (!ec) ec = a.raw_json().get(raw);
  } else {
    // A scalar's raw token can run on over white space up to the next token, so the tail is
    // trimmed.
    raw = v.raw_json_token();
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
      raw.remove_suffix(1);
  }
  if (ec) return std::unexpected(decodeError(ec, ""));
  return std::string(raw);
}

Result<JsonValue> readDynamic(od::value& v) {
  od::json_type t;
  if (auto ec = v.type().get(t)) return std::unexpected(decodeError(ec, ""));
  simdjson::error_code ec = simdjson::SUCCESS;
  switch (t) {
    case od::json_type::null:
      return JsonValue{};
    case od::json_type::boolean: {
      bool b;
      if ((ec = v.get_bool().get(b))) break;
      return JsonValue(b);
    }
    case od::json_type::number: {
      // Integers come back as doubles too, so those beyond 2^53 can lose their last digits.
      double d;
      if ((ec = v.get_double().get(d))) break;
      return JsonValue(d);
    }
    case od::json_type::string: {
      std::string_view s;
      if ((ec = v.get_string().get(s))) break;
      // The view points into the parser's string buffer, which the next document reuses, so the
      // text is copied.
      return JsonValue(std::string(s));
    }
    case od::json_type::array: {
      od::array arr;
      if ((ec = v.get_array().get(arr))) break;
      JsonValue::Array out;
      for (auto el : arr) {
        od::value ev;
        // A break would leave just this loop and pass a partial array on as success, hence the
        // direct return.
        if ((ec = el.get(ev))) return std::unexpected(decodeError(ec, ""));
        auto item = readDynamic(ev);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return JsonValue(std::move(out));
    }
    case od::json_type::object: {
      JsonValue::Object out;
      // Goes through the map branch of read, where the last of two equal keys wins.
      if (auto r = read(v, out, ""); !r) return std::unexpected(r.error());
      return JsonValue(std::move(out));
    }
  }
  return std::unexpected(decodeError(ec ? ec : simdjson::INCORRECT_TYPE, ""));
}

Result<double> readQuotedFloat(od::value& v, std::string_view key) {
  std::string_view s;
  if (auto ec = v.get_string().get(s)) return std::unexpected(decodeError(ec, key));
  // "nan" and "inf" are not prices: a non-finite text fails like any other non-number.
  auto d = parseDecimal(s);
  if (!d) return fail(format("json: field %q: invalid number %q", key, s));
  return *d;
}

// The DOM parser checks the whole text, unlike On-Demand, which validates what it visits. Passing
// false makes it read the buffer in place, relying on the padding that the view type promises.
bool wellFormed(simdjson::padded_string_view in) {
  // Kept between calls so that its buffers are reused; two threads must not use it at once.
  static simdjson::dom::parser validator;
  return validator.parse(in.data(), in.length(), false).error() == simdjson::SUCCESS;
}

Error missingField(std::string_view key) { return Error(format("json: field %q: missing", key)); }

// One parser serves one live document: iterating another invalidates the first, along with string
// views taken from it, so a caller must finish or copy before the next decode.
od::parser& parser() {
  static od::parser p;
  return p;
}

}  // namespace hl::json
