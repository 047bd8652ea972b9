#include "config/yaml.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <map>
#include <sstream>

namespace hl::config {
namespace {

using Node = std::shared_ptr<YamlNode>;

class TreeBuilder : public YAML::EventHandler {
 public:
  Node root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto n = make(YamlNode::Kind::Scalar, mark, "?", anchor);
    add(n);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto n = make(YamlNode::Kind::Alias, mark, "", YAML::NullAnchor);
    auto it = anchors_.find(anchor);
    if (it != anchors_.end()) n->target = it->second;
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
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string t(s[0] == '+' ? s.substr(1) : s);
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return std::nullopt;
  return d;
}

bool isPlain(const YamlNode& n) { return n.tag == "?"; }

}  // namespace

Result<std::shared_ptr<YamlNode>> parseFirstDocument(std::string_view text) {
  std::istringstream in{std::string(text)};
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder) || !builder.root) return fail("EOF");
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return fail("yaml: " + e.msg);
    return fail(format("yaml: line %d: %s", e.mark.line + 1, e.msg));
  }
  return builder.root;
}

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
  if (t == "!!float") {
    // A float is taken when it is a whole number that fits.
    if (auto d = floatText(n.value); d && std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 9.2e18)
      return static_cast<int64_t>(*d);
  }
  return std::unexpected(typeError(n, key, "int64"));
}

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
