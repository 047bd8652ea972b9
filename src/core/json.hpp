#pragma once
// JSON out: compact, record fields in declared order, map keys sorted, <, >, &,
// U+2028 and U+2029 escaped, floats in their shortest exact form (exponent form only
// below 1e-6 and from 1e21). A non-finite float fails the encoding.
// JSON in: simdjson On-Demand; keys match exactly, else ignoring ASCII case; unknown
// keys are skipped; a wrong JSON type fails the whole record.

#include <simdjson.h>

#include <cmath>
#include <concepts>
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fields.hpp"

namespace hl::json {

namespace od = simdjson::ondemand;

// ---- writing -------------------------------------------------------------------

void appendString(std::string& out, std::string_view s);
// False for a non-finite value (nothing is appended).
bool appendFloat(std::string& out, double v);
void appendInt(std::string& out, int64_t v);
bool appendValue(std::string& out, const JsonValue& v);

template <class T>
bool write(std::string& out, const T& v);

// A text with nothing to escape, quoted, with a comma before it and a colon after it when
// asked, in one step. The writer may be handed more room than asked for (this standard
// library passes the grown capacity), so the size written is counted here.
inline void appendPlainQuoted(std::string& out, std::string_view s, bool comma = false, bool colon = false) {
  const size_t at = out.size();
  out.resize_and_overwrite(at + s.size() + 4, [&](char* p, size_t) {
    char* q = p + at;
    if (comma) *q++ = ',';
    *q++ = '"';
    std::memcpy(q, s.data(), s.size());
    q += s.size();
    *q++ = '"';
    if (colon) *q++ = ':';
    return static_cast<size_t>(q - p);
  });
}

template <class T>
bool writeRecord(std::string& out, const T& rec) {
  out += '{';
  bool ok = true;
  bool first = true;
  forEachField<T>([&](const auto& fd) {
    const auto& m = rec.*(fd.member);
    if ((fd.flags & kOmitEmpty) && isEmptyValue(m)) return;
    if (fd.plainKey) {
      appendPlainQuoted(out, fd.key, !first, true);
    } else {
      if (!first) out += ',';
      appendString(out, fd.key);
      out += ':';
    }
    first = false;
    if (fd.flags & kQuoted) {
      out += '"';
      ok = write(out, m) && ok;
      out += '"';
    } else {
      ok = write(out, m) && ok;
    }
  });
  out += '}';
  return ok;
}

template <class T>
bool write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    return appendFloat(out, static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T>) {
    appendInt(out, static_cast<int64_t>(v));
    return true;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    appendString(out, v);
    return true;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out += v.text.empty() ? std::string_view("null") : std::string_view(v.text);
    return true;
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return appendValue(out, v);
  } else if constexpr (IsOptional<T>::value || std::is_pointer_v<T>) {
    if (!v) {
      out += "null";
      return true;
    }
    return write(out, *v);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool ok = true;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      ok = write(out, v[i]) && ok;
    }
    out += ']';
    return ok;
  } else if constexpr (IsMap<T>::value) {
    out += '{';  // std::map iterates its keys in byte order already
    bool ok = true;
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ',';
      first = false;
      appendString(out, k);
      out += ':';
      ok = write(out, val) && ok;
    }
    out += '}';
    return ok;
  } else if constexpr (IsRecord<T>) {
    return writeRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

inline constexpr std::string_view kUnsupportedValue = "json: unsupported value: non-finite float";

template <class T>
Result<std::string> encode(const T& v) {
  std::string out;
  if (!write(out, v)) return fail(std::string(kUnsupportedValue));
  return out;
}

// ---- reading -------------------------------------------------------------------

bool keyEqualFold(std::string_view a, std::string_view b);
Error decodeError(simdjson::error_code ec, std::string_view where);
Result<std::string> rawOf(od::value& v);
Result<JsonValue> readDynamic(od::value& v);
Result<double> readQuotedFloat(od::value& v, std::string_view key);
Error missingField(std::string_view key);

template <class T>
Result<void> read(od::value& v, T& out, std::string_view key);

template <class T>
Result<void> readField(od::value& v, T& rec, size_t index) {
  Result<void> r;
  withField<T>(index, [&](const auto& fd) {
    auto& m = rec.*(fd.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (std::is_floating_point_v<M>) {
      if (fd.flags & kQuoted) {
        auto n = readQuotedFloat(v, fd.key);
        if (!n) {
          r = std::unexpected(n.error());
        } else {
          m = *n;
        }
        return;
      }
    }
    r = read(v, m, fd.key);
  });
  return r;
}

template <class T>
size_t findField(std::string_view key) {
  size_t i = 0, found = SIZE_MAX;
  forEachField<T>([&](const auto& fd) {
    if (found == SIZE_MAX && fd.key == key) found = i;
    ++i;
  });
  if (found != SIZE_MAX) return found;  // an exact key wins; letter case is looked at only without one
  i = 0;
  forEachField<T>([&](const auto& fd) {
    if (found == SIZE_MAX && keyEqualFold(fd.key, key)) found = i;
    ++i;
  });
  return found;
}

template <class T>
constexpr bool hasRequired() {
  bool any = false;
  forEachField<T>([&](const auto& fd) { any = any || (fd.flags & kRequired); });
  return any;
}
template <class T>
inline constexpr bool kHasRequired = hasRequired<T>();

template <class T>
Result<void> readRecord(od::value& v, T& rec, std::string_view where) {
  od::object obj;
  if (auto ec = v.get_object().get(obj)) return std::unexpected(decodeError(ec, where));
  uint64_t seen = 0;  // required fields met, by index
  for (auto f : obj) {
    // A key without escapes is its own text: no copy into the parser's string buffer.
    std::string_view key;
    od::raw_json_string raw;
    if (auto ec = f.key().get(raw)) return std::unexpected(decodeError(ec, where));
    const char* start = raw.raw();
    const char* end = start;
    while (*end != '"' && *end != '\\') ++end;  // the parser has found the closing quote
    if (*end == '"') {
      key = std::string_view(start, static_cast<size_t>(end - start));
    } else if (auto ec = f.unescaped_key().get(key)) {
      return std::unexpected(decodeError(ec, where));
    }
    size_t idx = findField<T>(key);
    if (idx == SIZE_MAX) continue;  // unknown keys are skipped by the iterator
    od::value fv;
    if (auto ec = f.value().get(fv)) return std::unexpected(decodeError(ec, key));
    if constexpr (kHasRequired<T>) {
      od::json_type type;
      if (idx < 64 && !fv.type().get(type) && type != od::json_type::null) seen |= uint64_t{1} << idx;
    }
    if (auto r = readField(fv, rec, idx); !r) return r;
  }
  if constexpr (kHasRequired<T>) {
    Result<void> r;
    size_t i = 0;
    forEachField<T>([&](const auto& fd) {
      if (r && (fd.flags & kRequired) && !(seen >> i & 1)) r = std::unexpected(missingField(fd.key));
      ++i;
    });
    return r;
  }
  return {};
}

template <class T>
Result<void> read(od::value& v, T& out, std::string_view key) {
  od::json_type type;
  if (auto ec = v.type().get(type)) return std::unexpected(decodeError(ec, key));
  if (type == od::json_type::null) {
    // null leaves a value as it is and clears what can be absent.
    if constexpr (IsOptional<T>::value || IsVector<T>::value || IsMap<T>::value) out = T{};
    if constexpr (std::is_same_v<T, RawJson>) out.text = "null";
    if constexpr (std::is_same_v<T, JsonValue>) out = JsonValue{};
    return {};
  }
  simdjson::error_code ec = simdjson::SUCCESS;
  if constexpr (std::is_same_v<T, bool>) {
    ec = v.get_bool().get(out);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d;
    ec = v.get_double().get(d);
    if (!ec) out = static_cast<T>(d);
  } else if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) {
    int64_t i;
    ec = v.get_int64().get(i);
    if (!ec) out = static_cast<T>(i);
  } else if constexpr (std::is_unsigned_v<T> && std::is_integral_v<T>) {
    uint64_t u;
    ec = v.get_uint64().get(u);
    if (!ec) out = static_cast<T>(u);
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view s;
    ec = v.get_string().get(s);
    if (!ec) out.assign(s);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    auto r = rawOf(v);
    if (!r) return std::unexpected(r.error());
    out.text = std::move(*r);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    auto r = readDynamic(v);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto r = read(v, inner, key); !r) return r;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    od::array arr;
    if ((ec = v.get_array().get(arr))) return std::unexpected(decodeError(ec, key));
    out.clear();
    for (auto el : arr) {
      od::value ev;
      if ((ec = el.get(ev))) return std::unexpected(decodeError(ec, key));
      typename T::value_type item{};
      if (auto r = read(ev, item, key); !r) return r;
      out.push_back(std::move(item));
    }
  } else if constexpr (IsMap<T>::value) {
    od::object obj;
    if ((ec = v.get_object().get(obj))) return std::unexpected(decodeError(ec, key));
    for (auto f : obj) {
      std::string_view k;
      if ((ec = f.unescaped_key().get(k))) return std::unexpected(decodeError(ec, key));
      std::string name(k);
      od::value fv;
      if ((ec = f.value().get(fv))) return std::unexpected(decodeError(ec, name));
      typename T::mapped_type item{};
      if (auto r = read(fv, item, name); !r) return r;
      out.insert_or_assign(std::move(name), std::move(item));
    }
  } else if constexpr (IsRecord<T>) {
    return readRecord(v, out, key);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
  if (ec) return std::unexpected(decodeError(ec, key));
  return {};
}

// Parses a document held in a buffer with SIMDJSON_PADDING spare bytes.
od::parser& parser();

// Reads a parsed document from its start; a document can be read more than once (as
// different records) without being parsed again.
template <class T>
Result<void> readDocument(od::document& doc, T& out, bool wholeInput = true) {
  doc.rewind();
  od::json_type type;
  if (auto ec = doc.type().get(type)) return std::unexpected(decodeError(ec, ""));
  if (type == od::json_type::null) {
    // A bare null: scalars at the root are read through the document itself.
    bool isNull = false;
    if (auto ec = doc.is_null().get(isNull); ec || !isNull) return std::unexpected(decodeError(ec, ""));
    if constexpr (IsOptional<T>::value || IsVector<T>::value || IsMap<T>::value) out = T{};
  } else {
    od::value v;
    if (auto ec = doc.get_value().get(v)) return std::unexpected(decodeError(ec, ""));
    if (auto r = read(v, out, ""); !r) return r;
  }
  if (wholeInput && doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::unexpected(decodeError(simdjson::TRAILING_CONTENT, ""));
  return {};
}

template <class T>
Result<void> decodePadded(simdjson::padded_string_view in, T& out, bool wholeInput = true) {
  od::document doc;
  if (auto ec = parser().iterate(in).get(doc)) return std::unexpected(decodeError(ec, ""));
  return readDocument(doc, out, wholeInput);
}

// Reads one JSON value from text; copies it into a padded buffer first.
template <class T>
Result<void> decode(std::string_view text, T& out, bool wholeInput = true) {
  simdjson::padded_string buf(text);
  return decodePadded(buf, out, wholeInput);
}

template <class T>
Result<T> decodeAs(std::string_view text) {
  T out{};
  if (auto r = decode(text, out); !r) return std::unexpected(r.error());
  return out;
}

// True when the whole text is one well-formed JSON value. The readers skip what no
// field asks for without looking inside it; input that must be sound as a whole (the
// hub's messages) is checked here first.
bool wellFormed(simdjson::padded_string_view in);

// Makes a std::string usable as a padded simdjson input without copying it again.
inline simdjson::padded_string_view padded(std::string& s) {
  if (s.capacity() < s.size() + simdjson::SIMDJSON_PADDING) s.reserve(s.size() + simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(s.data(), s.size(), s.capacity());
}

}  // namespace hl::json
