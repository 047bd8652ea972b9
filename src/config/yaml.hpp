#pragma once
// A small YAML front end on yaml-cpp's event parser: the first document as a node
// tree that keeps what reference expansion needs (tag, style, line), and a decoder
// from that tree into records described by field tables.

#include <cmath>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fields.hpp"
#include "core/format.hpp"

namespace hl::config {

struct YamlNode {
  enum class Kind { Scalar, Sequence, Mapping, Alias };
  Kind kind = Kind::Scalar;
  // "?" for a plain scalar (typed by its text), "!" for a quoted or block scalar,
  // otherwise an explicit tag.
  std::string tag;
  std::string value;
  int line = 0;  // 1-based
  std::vector<std::shared_ptr<YamlNode>> children;  // a mapping holds key, value, key, value …
  std::shared_ptr<YamlNode> target;                 // what an alias refers to

  const YamlNode& resolved() const { return kind == Kind::Alias && target ? *target : *this; }
  YamlNode& resolved() { return kind == Kind::Alias && target ? *target : *this; }
};

inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// Parses the first document of the stream; "EOF" when there is none.
Result<std::shared_ptr<YamlNode>> parseFirstDocument(std::string_view text);

// The YAML type of a scalar after plain-scalar resolution: "!!null", "!!bool",
// "!!int", "!!float" or "!!str".
std::string_view scalarType(const YamlNode& n);

Result<bool> scalarBool(const YamlNode& n, std::string_view key);
Result<int64_t> scalarInt(const YamlNode& n, std::string_view key);
Result<double> scalarFloat(const YamlNode& n, std::string_view key);
Error typeError(const YamlNode& n, std::string_view key, std::string_view into);

template <class T>
Result<void> decodeYaml(const YamlNode& node, T& out, std::string_view key);

template <class T>
Result<void> decodeYamlRecord(const YamlNode& n, T& out, std::string_view key) {
  if (n.kind != YamlNode::Kind::Mapping) return std::unexpected(typeError(n, key, "a mapping"));
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const YamlNode& k = n.children[i]->resolved();
    for (size_t j = 0; j < i; j += 2) {
      const YamlNode& prev = n.children[j]->resolved();
      if (prev.kind == YamlNode::Kind::Scalar && k.kind == YamlNode::Kind::Scalar && prev.value == k.value)
        return fail(format("yaml: line %d: mapping key %q already defined at line %d", k.line, k.value, prev.line));
    }
    if (k.kind != YamlNode::Kind::Scalar) continue;
    const YamlNode& v = n.children[i + 1]->resolved();
    Result<void> r;
    forEachField<T>([&](const auto& fd) {
      if (r && fd.key == k.value) r = decodeYaml(v, out.*(fd.member), fd.key);
    });
    if (!r) return r;
  }
  return {};
}

template <class T>
Result<void> decodeYaml(const YamlNode& node, T& out, std::string_view key) {
  const YamlNode& n = node.resolved();
  bool isNull = n.kind == YamlNode::Kind::Scalar && scalarType(n) == "!!null";
  if (isNull) {
    // null keeps a scalar's default and empties a list.
    if constexpr (IsVector<T>::value) out.clear();
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind != YamlNode::Kind::Scalar) return std::unexpected(typeError(n, key, "string"));
    out = n.value;
  } else if constexpr (std::is_same_v<T, bool>) {
    auto r = scalarBool(n, key);
    if (!r) return std::unexpected(r.error());
    out = *r;
  } else if constexpr (std::is_integral_v<T>) {
    auto r = scalarInt(n, key);
    if (!r) return std::unexpected(r.error());
    out = static_cast<T>(*r);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto r = scalarFloat(n, key);
    if (!r) return std::unexpected(r.error());
    out = *r;
  } else if constexpr (IsVector<T>::value) {
    if (n.kind != YamlNode::Kind::Sequence) return std::unexpected(typeError(n, key, "a list"));
    T items;
    for (const auto& c : n.children) {
      typename T::value_type item{};
      if (auto r = decodeYaml(*c, item, key); !r) return r;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (IsRecord<T>) {
    return decodeYamlRecord(n, out, key);
  } else {
    static_assert(sizeof(T) == 0, "no YAML form for this type");
  }
  return {};
}

}  // namespace hl::config
