#pragma once
// Every wire record is described once, by a static field table: key, member and flags.
// The JSON writer and reader, the MessagePack encoder and the YAML decoder all work
// from these tables.
//
//   template <> struct Record<Foo> {
//     static constexpr auto fields = std::make_tuple(
//         field("id", &Foo::ID), field("seq", &Foo::Seq, kOmitEmpty));
//   };

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace hl {

enum FieldFlags : unsigned {
  kOmitEmpty = 1,  // left out when zero, false, empty or absent
  kQuoted = 2,     // a number carried in a JSON string ("1.5")
  kRequired = 4,   // reading fails when the key is absent or null
};

// True when JSON writes every byte of the text as itself, without an escape.
constexpr bool plainJsonByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
constexpr bool plainJsonText(std::string_view s) {
  for (char c : s)
    if (!plainJsonByte(static_cast<unsigned char>(c))) return false;
  return true;
}

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags;
  bool plainKey;  // the key is written as it stands, without escapes
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, unsigned flags = 0) {
  return {key, member, flags, plainJsonText(key)};
}

template <class T>
struct Record;

template <class T>
concept IsRecord = requires { Record<T>::fields; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T, std::less<>>> : std::true_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// Calls f(field) for each entry of T's table, in declared order.
template <class T, class F>
constexpr void forEachField(F&& f) {
  std::apply([&](const auto&... fs) { (f(fs), ...); }, Record<T>::fields);
}

// Calls f(field) for the entry with index i; false when there is none.
template <class T, class F>
constexpr bool withField(size_t i, F&& f) {
  size_t k = 0;
  bool hit = false;
  forEachField<T>([&](const auto& fd) {
    if (k++ == i) {
      f(fd);
      hit = true;
    }
  });
  return hit;
}

template <class T>
constexpr size_t fieldCount() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// A JSON value carried as its raw text (empty means absent, written as null).
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

// A JSON value of any shape: meta maps and other free-form objects. Numbers read from
// JSON become floats; integers set by the service stay integers when written.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;
  std::variant<std::monostate, bool, int64_t, double, std::string, Array, Object> v;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v(b) {}
  JsonValue(int64_t i) : v(i) {}
  JsonValue(int i) : v(int64_t{i}) {}
  JsonValue(double d) : v(d) {}
  JsonValue(std::string s) : v(std::move(s)) {}
  JsonValue(const char* s) : v(std::string(s)) {}
  JsonValue(Array a) : v(std::move(a)) {}
  JsonValue(Object o) : v(std::move(o)) {}

  bool isNull() const { return v.index() == 0; }
  const std::string* str() const { return std::get_if<std::string>(&v); }
  // A number as a float (integers converted); nothing for other kinds.
  std::optional<double> number() const;
  bool operator==(const JsonValue&) const = default;
};

using JsonObject = JsonValue::Object;

// Empty in the sense of omit-when-empty.
template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return v.isNull();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

}  // namespace hl
