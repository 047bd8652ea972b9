/*
 * Replaces references in the string scalars of a parsed YAML tree. expandNode walks the tree and
 * passes each such scalar to Expand, which scans it from left to right and asks resolve for the
 * value of each ${...}. Substituted text is not scanned again, so a ${ that comes from a file or
 * variable stays as it is. The name of a secret key travels down with the walk to the error texts.
 */
#include "config/configexpand.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "config/files.hpp"
#include "core/format.hpp"

namespace hl::config {
namespace {

bool validName(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name.substr(1))
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// An environment variable set to the empty text counts as not set.
const char* envValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v && *v ? v : nullptr;
}

}  // namespace

// "$$" counts as well, because Expand must still reduce it to a single "$".
bool HasReference(std::string_view s) {
  return s.find("${") != std::string_view::npos || s.find("$$") != std::string_view::npos;
}

Result<std::string> resolve(std::string_view ref) {
  if (ref.size() >= 5 && ref.starts_with("file:")) {
    std::string path(ref.substr(5));
    if (path.empty()) return fail("${file:} needs a path");
    auto contents = readFile(path);
    if (!contents) return fail(format("${file:%s}: %v", path, contents.error()));
    std::string s = std::move(*contents);
    // Drops one line ending, LF or CRLF, as editors leave it: "key\r\n" gives "key", but "key\n\n"
    // gives "key\n".
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
  }
  // Splits at the first ":-". For "PORT:-8080", sep is 4, the name is "PORT" and the fallback
  // starts at index 6. Without ":-", sep is npos and the whole text is the name.
  auto sep = ref.find(":-");
  std::string name(ref.substr(0, sep));
  if (!validName(name)) return fail(format("invalid reference ${%s} (write $$ for a literal $)", ref));
  if (const char* v = envValue(name)) return std::string(v);
  if (sep != std::string_view::npos) return std::string(ref.substr(sep + 2));
  return fail(format("environment variable %s is not set (or empty) and ${%s} has no :-default", name, name));
}

namespace {

bool isSecretKey(std::string_view key) { return key == "private_key_hex" || key == "corvane_api_key"; }

}  // namespace

Result<std::string> Expand(std::string_view s, std::string_view secretKey) {
  if (!HasReference(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$' && i + 1 < s.size()) {
      if (s[i + 1] == '$') {
        out += '$';
        ++i;
        continue;
      }
      if (s[i + 1] == '{') {
        // The first "}" closes the reference, so references do not nest: "${A:-${B}}" has the body
        // "A:-${B", and the last "}" is copied as text.
        auto close = s.find('}', i + 2);
        if (close == std::string_view::npos) {
          if (!secretKey.empty()) return fail(format("unterminated ${ in the value of %s (write $$ for a literal $)", secretKey));
          return fail(format("unterminated ${ in %q (write $$ for a literal $)", s));
        }
        const auto ref = s.substr(i + 2, close - i - 2);
        auto sub = resolve(ref);
        // The text from resolve would quote the malformed body, which may be part of the secret
        // itself, so it is replaced by one naming only the key.
        if (!sub && !secretKey.empty() && !ref.starts_with("file:") && !validName(ref.substr(0, ref.find(":-"))))
          return fail(format("invalid reference in the value of %s (write $$ for a literal $)", secretKey));
        if (!sub) return sub;
        out += *sub;
        i = close;
        continue;
      }
    }
    // A "$" before any other character, or at the very end, is ordinary text.
    out += s[i];
  }
  return out;
}

Result<void> expandNode(YamlNode& n, std::string_view secretKey) {
  switch (n.kind) {
    case YamlNode::Kind::Alias:
      return {};  // expanded where its anchor stands
    case YamlNode::Kind::Sequence:
      for (auto& c : n.children)
        if (auto r = expandNode(*c, secretKey); !r) return r;
      return {};
    case YamlNode::Kind::Mapping:
      // Values sit at the odd indexes; keys are not expanded.
      for (size_t i = 1; i < n.children.size(); i += 2) {
        const auto& key = n.children[i - 1]->resolved().value;
        if (auto r = expandNode(*n.children[i], isSecretKey(key) ? key : std::string_view()); !r) return r;
      }
      return {};
    case YamlNode::Kind::Scalar:
      break;
  }
  if (scalarType(n) != "!!str" || !HasReference(n.value)) return {};
  auto expanded = Expand(n.value, secretKey);
  if (!expanded) return std::unexpected(wrap(format("config line %d", n.line), expanded.error()));
  n.value = std::move(*expanded);
  // A plain value is typed afresh from what it expanded to; quoted and block ones stay text.
  if (n.tag != "!") n.tag = "?";
  return {};
}

Result<std::string> readAll(std::istream& in, std::string_view name) {
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(format("read %s: %s", name, std::strerror(errno)));
  return s;
}

}  // namespace hl::config
