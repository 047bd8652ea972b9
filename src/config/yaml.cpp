/*
 * Turns YAML text into a tree of YamlNode and gives scalars their types. parseFirstDocument runs
 * the yaml-cpp parser, whose events TreeBuilder assembles into nodes, and then lets resolveMerges
 * rewrite merge keys in place, so later steps meet only ordinary pairs. scalarType derives a type
 * from the tag or, for plain scalars, from the text. The decoder's conversions build on it and
 * report a mismatch through typeError with line and key.
 */
#include "config/yaml.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace hl::config {
namespace {

using Node = std::shared_ptr<YamlNode>;

// Builds the tree from parser events. stack_ holds the collections still open, innermost last, and
// each new node becomes a child of the top one; in a mapping, keys and values therefore alternate.
// anchors_ maps an anchor to its node for later aliases.
class TreeBuilder : public YAML::EventHandler {
 public:
  Node root;
  std::optional<std::string> error;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // The value stays empty and the tag plain, which scalarType reads as "!!null".
    auto n = make(YamlNode::Kind::Scalar, mark, "?", anchor);
    add(n);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto n = make(YamlNode::Kind::Alias, mark, "", YAML::NullAnchor);
    auto it = anchors_.find(anchor);
    if (it != anchors_.end()) {
      // An alias inside the collection it names would make the tree endless.
      if (std::find(stack_.begin(), stack_.end(), it->second) != stack_.end()) {
        // Only the first such error is kept. The alias gets no target, so the tree stays finite
        // until parseFirstDocument returns the error.
        if (!error) error = format("yaml: line %d: anchor value contains itself", mark.line + 1);
      } else {
        n->target = it->second;
      }
    }
    add(n);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto n = make(YamlNode::Kind::Scalar, mark, tag, anchor);
    n->value = value;
    add(n);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(make(YamlNode::Kind::Sequence, mark, tag, anchor));
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(make(YamlNode::Kind::Mapping, mark, tag, anchor));
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  Node make(YamlNode::Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    auto n = std::make_shared<YamlNode>();
    n->kind = kind;
    n->tag = tag.empty() ? "?" : tag;
    n->line = mark.line + 1;
    // Registered before a collection's children arrive, which is what lets OnAlias notice an alias
    // to a collection that is still open.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
    return n;
  }
  void add(const Node& n) {
    if (stack_.empty()) {
      if (!root) root = n;
    } else {
      stack_.back()->children.push_back(n);
    }
  }
  // Added to its parent first, then pushed; the other way round the node would become its own
  // child.
  void open(const Node& n) {
    add(n);
    stack_.push_back(n);
  }

  std::vector<Node> stack_;
  std::map<YAML::anchor_t, Node> anchors_;
};

bool isNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> boolText(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Words that YAML 1.1 reads as booleans; accepted only where a boolean is expected.
std::optional<bool> legacyBoolText(std::string_view s) {
  for (auto w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})
    if (s == w) return true;
  for (auto w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})
    if (s == w) return false;
  return std::nullopt;
}

// Reads a whole text as an integer, ignoring underscores: "1_000" is 1000, "0x1F" is 31 and
// "-0b101" is -5. A leading zero alone does not mean octal, so "010" is 10. Trailing characters or
// a value outside int64 give nullopt.
std::optional<int64_t> intText(std::string_view in) {
  std::string s;
  for (char c : in)
    if (c != '_') s += c;
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o' || s[i + 1] == 'b')) {
    base = s[i + 1] == 'x' ? 16 : s[i + 1] == 'o' ? 8 : 2;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  uint64_t mag = 0;
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), mag, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative range reaches one further: a magnitude of 9223372036854775808 is valid only
    // with a minus sign. The unsigned subtraction below then wraps to the right bit pattern
    // without signed overflow.
    if (mag > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::optional<double> floatText(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // Rejects "." and a lone sign, while "1." and ".5" pass.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // std::from_chars takes no leading plus sign, so it is cut off. s[0] exists because at least one
  // digit was counted.
  std::string t(s[0] == '+' ? s.substr(1) : s);
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is no number at all (1e400 is not 0).
    d = std::strtod(t.c_str(), nullptr);
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return d;
}

bool isPlain(const YamlNode& n) { return n.tag == "?"; }

// A quoted "<<" has the tag "!" and stays an ordinary key.
bool isMergeKey(const YamlNode& k) {
  return k.kind == YamlNode::Kind::Scalar && ((isPlain(k) && k.value == "<<") || k.tag == "tag:yaml.org,2002:merge");
}

// Merge keys as YAML 1.1 has them: "<<: *base" (or a list of such mappings) brings in
// every key the mapping does not set itself; of several merged mappings the earlier
// wins. Merged values stay aliases of the originals, so each is expanded once.
Result<void> resolveMerges(YamlNode& n, std::set<const YamlNode*>& done) {
  // done marks a node before its children are visited, so a node reached again, as a merge source
  // or in the walk, is processed once. Aliases are skipped because their target is handled where
  // it stands.
  if (n.kind == YamlNode::Kind::Alias || !done.insert(&n).second) return {};
  for (auto& c : n.children)
    if (auto r = resolveMerges(*c, done); !r) return r;
  if (n.kind != YamlNode::Kind::Mapping) return {};
  bool anyMerge = false;
  std::set<std::string> present;
  // Collects the mapping's own keys before anything is merged, so they win even when they stand
  // after the "<<".
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const YamlNode& k = n.children[i]->resolved();
    if (isMergeKey(k)) {
      anyMerge = true;
    } else if (k.kind == YamlNode::Kind::Scalar) {
      present.insert(k.value);
    }
  }
  if (!anyMerge) return {};
  std::vector<std::shared_ptr<YamlNode>> kept, merged;
  auto mergeFrom = [&](YamlNode& src, int line) -> Result<void> {
    if (src.kind != YamlNode::Kind::Mapping)
      return fail(format("yaml: line %d: map merge requires map or sequence of maps as the value", line));
    // The source's own merges come first, so keys it inherits are passed on too.
    if (auto r = resolveMerges(src, done); !r) return r;
    for (size_t i = 0; i + 1 < src.children.size(); i += 2) {
      const YamlNode& k = src.children[i]->resolved();
      // The insert both tests and claims the key, so the first source to offer it wins. With an
      // own "b: 4" and the sources {a: 1} and {a: 2, b: 3}, the result is b: 4, a: 1.
      if (k.kind != YamlNode::Kind::Scalar || !present.insert(k.value).second) continue;
      auto value = std::make_shared<YamlNode>();
      value->kind = YamlNode::Kind::Alias;
      value->line = src.children[i + 1]->line;
      // resolved() follows a single step, so an alias to an alias is shortened to point at the
      // final node.
      value->target = src.children[i + 1]->kind == YamlNode::Kind::Alias ? src.children[i + 1]->target : src.children[i + 1];
      merged.push_back(src.children[i]);
      merged.push_back(std::move(value));
    }
    return {};
  };
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    if (!isMergeKey(n.children[i]->resolved())) {
      kept.push_back(n.children[i]);
      kept.push_back(n.children[i + 1]);
      continue;
    }
    auto& v = n.children[i + 1]->resolved();
    if (v.kind == YamlNode::Kind::Sequence) {
      for (auto& item : v.children)
        if (auto r = mergeFrom(item->resolved(), item->line); !r) return r;
    } else if (auto r = mergeFrom(v, n.children[i + 1]->line); !r) {
      return r;
    }
  }
  // Merged pairs go after the mapping's own, and the merge keys themselves are gone.
  kept.insert(kept.end(), merged.begin(), merged.end());
  n.children = std::move(kept);
  return {};
}

}  // namespace

Result<std::shared_ptr<YamlNode>> parseFirstDocument(std::string_view text) {
  std::istringstream in{std::string(text)};
  TreeBuilder builder;
  // yaml-cpp reports syntax errors by throwing; they are turned into a Result here. Documents
  // after the first are not parsed.
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder) || !builder.root) return fail("EOF");
    // Must come before the tree is used: an alias that named its own collection has been left
    // without a target.
    if (builder.error) return fail(*builder.error);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return fail("yaml: " + e.msg);
    return fail(format("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
  std::set<const YamlNode*> done;
  if (auto r = resolveMerges(*builder.root, done); !r) return std::unexpected(r.error());
  return builder.root;
}

// Quoted scalars and those with an unknown tag count as strings, so a quoted 1 is "!!str" while a
// plain 1 is "!!int".
std::string_view scalarType(const YamlNode& n) {
  if (n.kind != YamlNode::Kind::Scalar) return n.kind == YamlNode::Kind::Mapping ? "!!map" : "!!seq";
  if (!isPlain(n)) {
    if (n.tag == "!" || n.tag == kStrTag) return "!!str";
    if (n.tag == "tag:yaml.org,2002:int") return "!!int";
    if (n.tag == "tag:yaml.org,2002:float") return "!!float";
    if (n.tag == "tag:yaml.org,2002:bool") return "!!bool";
    if (n.tag == "tag:yaml.org,2002:null") return "!!null";
    return "!!str";
  }
  if (isNullText(n.value)) return "!!null";
  if (boolText(n.value)) return "!!bool";
  // Integers are tried before floats, because plain digits satisfy both. A number too large for
  // int64, such as 9223372036854775808, falls through to "!!float".
  if (intText(n.value)) return "!!int";
  if (floatText(n.value)) return "!!float";
  return "!!str";
}

Error typeError(const YamlNode& n, std::string_view key, std::string_view into) {
  std::string shown = n.kind == YamlNode::Kind::Scalar ? n.value : std::string();
  if (n.kind == YamlNode::Kind::Scalar)
    return Error(format("yaml: line %d: cannot unmarshal %s `%s` into %s (key %s)", n.line, scalarType(n), shown,
                        into, key));
  return Error(format("yaml: line %d: cannot unmarshal %s into %s (key %s)", n.line, scalarType(n), into, key));
}

Result<bool> scalarBool(const YamlNode& n, std::string_view key) {
  auto t = scalarType(n);
  if (t == "!!bool") {
    if (auto b = boolText(n.value)) return *b;
  }
  // Words such as "yes" are typed "!!str", so they are looked up separately, and only when plain:
  // a quoted "yes" is a type error.
  if (n.kind == YamlNode::Kind::Scalar && isPlain(n)) {
    if (auto b = legacyBoolText(n.value)) return *b;
  }
  return std::unexpected(typeError(n, key, "bool"));
}

Result<int64_t> scalarInt(const YamlNode& n, std::string_view key) {
  auto t = scalarType(n);
  if (t == "!!int") {
    if (auto i = intText(n.value)) return *i;
  }
  // 1e3 gives 1000, while 1.5 is a type error. The limit 9.2e18 lies below 2^63, about 9.223e18,
  // which keeps the cast within int64.
  if (t == "!!float") {
    // A float is taken when it is a whole number that fits.
    if (auto d = floatText(n.value); d && std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 9.2e18)
      return static_cast<int64_t>(*d);
  }
  return std::unexpected(typeError(n, key, "int64"));
}

// Integers are accepted too, rounded to the nearest double beyond 2^53. Infinity and NaN pass
// through, so a caller that needs a finite number must check.
Result<double> scalarFloat(const YamlNode& n, std::string_view key) {
  auto t = scalarType(n);
  if (t == "!!int") {
    if (auto i = intText(n.value)) return static_cast<double>(*i);
  }
  if (t == "!!float") {
    if (auto d = floatText(n.value)) return *d;
  }
  return std::unexpected(typeError(n, key, "float64"));
}

}  // namespace hl::config
